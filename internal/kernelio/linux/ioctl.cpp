// The request numbers PointerIoctl passes are FreeBSD's; on Linux the same
// numbers mean something else or nothing, so the stand-in never issues them.
// Linux's usage sampler reads bridges and VLANs from /sys instead. FIONREAD
// Linux has, under its own number: on a socket, the bytes not read yet, as
// on FreeBSD.
#include <cerrno>

#include <fmt/format.h>
#include <sys/ioctl.h>

#include "internal/kernelio/kernelio.h"

namespace kernelio::detail {

base::Error ioctlCall(int, unsigned long request, void*) {
  return base::Error::Wrap(fmt::format("ioctl request {:#x} is FreeBSD's and is not made on Linux", request),
                           {base::Error::FromErrno(ENOTTY)});
}

int fionread(int fd, int* n) { return ::ioctl(fd, FIONREAD, n) == 0 ? 0 : errno; }

}  // namespace kernelio::detail
