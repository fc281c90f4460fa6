/*
 * Passes two FreeBSD interface requests on to the platform's ioctlCall and refuses all others, and
 * turns the errno that fionread returns into an error or a byte count.
 */
#include "internal/kernelio/kernelio.h"

#include <fmt/format.h>

namespace kernelio {

base::Error PointerIoctl(int fd, unsigned long request, void* arg) {
  // Checked before the argument, so an unknown request without one is reported as unknown.
  if (request != kSIOCGETVLAN && request != kSIOCGDRVSPEC) {
    return base::Error::New(fmt::format("ioctl request {:#x} is not one this agent makes", request));
  }
  if (arg == nullptr)
    return base::Error::New(fmt::format("ioctl request {:#x} was given no argument", request));
  return detail::ioctlCall(fd, request, arg);
}

base::Result<int> UnreadBytes(int fd) {
  int n = 0;
  if (int err = detail::fionread(fd, &n)) return base::Error::FromErrno(err, "ioctl FIONREAD");
  return n;
}

}  // namespace kernelio
