// How many processors this process may run on: what the network threads
// are counted from. Each system's affinity call is in its platform file.
#pragma once

namespace mcphttp {

// The processors in this process's affinity mask, or 0 when the system
// cannot tell.
int UsableProcessors();

}  // namespace mcphttp
