// The program's one path to a raw ioctl(2). Two kinds pass: with a
// pointer argument, only the two interface requests the usage sampler
// needs, anything else refused before the kernel sees it, so no caller can
// turn this into a general way to poke at devices; and FIONREAD, which
// fills in an int and has a function of its own.
#pragma once

#include "internal/base/error.h"

namespace kernelio {

// FreeBSD's request numbers.
inline constexpr unsigned long kSIOCGETVLAN = 0xc020693a;   // a VLAN's parent and tag
inline constexpr unsigned long kSIOCGDRVSPEC = 0xc028697b;  // a driver command (a bridge's members)

// ioctl(fd, request, arg); the system error, if any, with its errno.
base::Error PointerIoctl(int fd, unsigned long request, void* arg);

// How many bytes wait to be read on a socket (FIONREAD): what its peer
// sent that the program has not read yet. The same on Linux and FreeBSD,
// each under its own request number.
base::Result<int> UnreadBytes(int fd);

namespace detail {
// The system calls themselves, from the platform file; fionread gives the
// call's errno, 0 when it succeeded.
base::Error ioctlCall(int fd, unsigned long request, void* arg);
int fionread(int fd, int* n);
}  // namespace detail

}  // namespace kernelio
