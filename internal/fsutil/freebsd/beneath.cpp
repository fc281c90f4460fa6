// FreeBSD confines the walk with O_RESOLVE_BENEATH, which refuses with
// ENOTCAPABLE any step that would leave the directory.
#include "internal/fsutil/beneath.h"

#include <cerrno>
#include <fcntl.h>

namespace fsutil {

base::Result<Fd> OpenBeneath(int dir, const std::string& name, int flags, mode_t mode) {
  for (;;) {
    int fd = ::openat(dir, name.c_str(), flags | O_CLOEXEC | O_RESOLVE_BENEATH, mode);
    if (fd >= 0) return Fd(fd);
    if (errno == EINTR) continue;
    if (errno == ENOTCAPABLE) return base::Fail("open {}: {}", name, base::Cause(ErrEscapes));
    return base::Error::FromErrno(errno, "open " + name);
  }
}

}  // namespace fsutil
