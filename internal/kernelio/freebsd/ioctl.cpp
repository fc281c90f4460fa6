// ioctl(2) on FreeBSD, nothing more: PointerIoctl has already checked the
// request; FIONREAD (<sys/filio.h>, _IOR('f', 127, int)) gives the bytes
// in a socket's receive buffer.
#include <cerrno>

#include <sys/ioctl.h>

#include "internal/kernelio/kernelio.h"

namespace kernelio::detail {

base::Error ioctlCall(int fd, unsigned long request, void* arg) {
  if (::ioctl(fd, request, arg) != 0) return base::Error::FromErrno(errno);
  return {};
}

int fionread(int fd, int* n) { return ::ioctl(fd, FIONREAD, n) == 0 ? 0 : errno; }

}  // namespace kernelio::detail
