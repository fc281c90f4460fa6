// ioctl(2) on FreeBSD, nothing more: PointerIoctl has already checked the
// request.
#include <cerrno>

#include <sys/ioctl.h>

#include "internal/kernelio/kernelio.h"

namespace kernelio::detail {

base::Error ioctlCall(int fd, unsigned long request, void* arg) {
  if (::ioctl(fd, request, arg) != 0) return base::Error::FromErrno(errno);
  return {};
}

}  // namespace kernelio::detail
