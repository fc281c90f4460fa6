// The request numbers PointerIoctl passes are FreeBSD's; on Linux the same
// numbers mean something else or nothing, so the stand-in never issues them.
// Linux's usage sampler reads bridges and VLANs from /sys instead.
#include <cerrno>

#include <fmt/format.h>

#include "internal/kernelio/kernelio.h"

namespace kernelio::detail {

base::Error ioctlCall(int, unsigned long request, void*) {
  return base::Error::Wrap(fmt::format("ioctl request {:#x} is FreeBSD's and is not made on Linux", request),
                           {base::Error::FromErrno(ENOTTY)});
}

}  // namespace kernelio::detail
