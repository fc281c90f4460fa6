#include "internal/proc/alive.h"

#include <cerrno>
#include <limits>
#include <signal.h>

namespace proc {

bool Alive(int64_t pid) {
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace proc
