// FreeBSD's allocator (jemalloc) returns the pages of freed memory to the
// system by itself after a few seconds, and bounds its arenas by the number
// of processors: nothing to set, nothing to do.
#include "mcp/http/memory.h"

namespace mcphttp {

void TuneAllocator() {}

void ReturnFreeMemory() {}

}  // namespace mcphttp
