/*
 * Counts the processors in the calling thread's affinity mask.
 */
#include "mcp/http/processors.h"

#include <sched.h>

namespace mcphttp {

int UsableProcessors() {
  cpu_set_t set;
  // On failure, 0 sends networkThreads to hardware_concurrency instead.
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  return CPU_COUNT(&set);
}

}  // namespace mcphttp
