// The program's one path to a raw ioctl(2) with a pointer argument. Only
// the two interface requests the usage sampler needs pass; anything else is
// refused before the kernel sees it, so no caller can turn this into a
// general way to poke at devices.
#pragma once

#include "internal/base/error.h"

namespace kernelio {

// FreeBSD's request numbers.
inline constexpr unsigned long kSIOCGETVLAN = 0xc020693a;   // a VLAN's parent and tag
inline constexpr unsigned long kSIOCGDRVSPEC = 0xc028697b;  // a driver command (a bridge's members)

// ioctl(fd, request, arg); the system error, if any, with its errno.
base::Error PointerIoctl(int fd, unsigned long request, void* arg);

namespace detail {
// The system call itself, from the platform file.
base::Error ioctlCall(int fd, unsigned long request, void* arg);
}  // namespace detail

}  // namespace kernelio
