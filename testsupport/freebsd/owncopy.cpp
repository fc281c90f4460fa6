// FreeBSD's mounts are the whole machine's: a nullfs mount of a worker's
// copy would be seen by every other worker, and by every process there.
#include "testsupport/owncopy.h"

#include <cerrno>

namespace testsupport::detail {

base::Error LayOwnCopy(const std::string& own, const std::string&) {
  return base::Error::Wrap("FreeBSD has no mounts of a process's own to lay a copy of " + own + " in",
                           {base::Error::FromErrno(ENOTSUP)});
}

}  // namespace testsupport::detail
