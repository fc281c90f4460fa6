// glibc keeps freed memory in its arenas (one per thread that met
// contention, up to eight per processor) and raises its threshold for
// mapping large blocks each time one is freed, so a burst of large request
// buffers stays resident after the clients leave. Here: at most four
// arenas, a fixed threshold of 128 KiB, and a trim of every arena on request.
#include "mcp/http/memory.h"

#include <malloc.h>

namespace mcphttp {

void TuneAllocator() {
  static const bool once = [] {
    mallopt(M_ARENA_MAX, 4);
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    mallopt(M_TRIM_THRESHOLD, 256 * 1024);
    return true;
  }();
  (void)once;
}

void ReturnFreeMemory() { malloc_trim(0); }

}  // namespace mcphttp
