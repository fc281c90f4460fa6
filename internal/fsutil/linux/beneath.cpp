// Linux confines the walk with openat2(2) and RESOLVE_BENEATH, which refuses
// with EXDEV any step that would leave the directory.
#include "internal/fsutil/beneath.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <linux/openat2.h>
#include <sys/syscall.h>

namespace fsutil {

base::Result<Fd> OpenBeneath(int dir, const std::string& name, int flags, mode_t mode) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH;
  for (;;) {
    long fd = ::syscall(SYS_openat2, dir, name.c_str(), &how, sizeof how);
    if (fd >= 0) return Fd(static_cast<int>(fd));
    if (errno == EINTR || errno == EAGAIN) continue;
    if (errno == EXDEV) return base::Fail("open {}: {}", name, base::Cause(ErrEscapes));
    return base::Error::FromErrno(errno, "open " + name);
  }
}

}  // namespace fsutil
