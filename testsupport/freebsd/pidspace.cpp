#include "testsupport/pidspace.h"

#include <cerrno>
#include <unistd.h>

namespace testsupport::detail {

base::Result<int> RunInPidSpace(const std::function<int()>&, int) {
  return base::Error::FromErrno(EOPNOTSUPP, "a pid namespace of its own: FreeBSD has none");
}

void AwaitNextStartTick() {
  // Starts are read to the microsecond here: one is enough.
  ::usleep(1000);
}

}  // namespace testsupport::detail
