// FreeBSD's own affinity call and set type (cpuset_getaffinity(2), cpuset_t):
// the Linux-style sched_getaffinity and cpu_set_t exist only from 13.1.
#include "mcp/http/processors.h"

// <sys/param.h> before <sys/cpuset.h>, as cpuset_getaffinity(2) asks.
// clang-format off
#include <sys/param.h>
#include <sys/cpuset.h>
// clang-format on

namespace mcphttp {

int UsableProcessors() {
  cpuset_t set;
  // The anonymous mask of this process (CPU_LEVEL_WHICH, CPU_WHICH_PID, -1:
  // cpuset(2)), which its threads are started under.
  if (::cpuset_getaffinity(CPU_LEVEL_WHICH, CPU_WHICH_PID, -1, sizeof set, &set) != 0) return 0;
  return CPU_COUNT(&set);
}

}  // namespace mcphttp
