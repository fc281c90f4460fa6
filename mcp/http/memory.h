// The allocator's side of bounded connection memory: what a connection gave
// back when it closed is returned to the system, so a burst of clients does
// not leave the process holding its peak for good.
#pragma once

namespace mcphttp {

// Sets the allocator up once for a long-running server: few arenas, and
// large blocks mapped on their own so that freeing them returns them.
void TuneAllocator();

// Hands free memory held by the allocator back to the system.
void ReturnFreeMemory();

}  // namespace mcphttp
