// The usage source's kernel calls on FreeBSD: sysctl by name with extra
// integers appended to its numeric identifier, and the local datagram
// socket the bridge and VLAN ioctls go through. Nothing here interprets a
// value.
#include <array>
#include <cerrno>
#include <cstring>

// <sys/types.h> before <sys/sysctl.h>, as sysctl(3) asks: the prototype
// takes a u_int.
// clang-format off
#include <sys/types.h>
#include <sys/socket.h>
#include <sys/sysctl.h>
// clang-format on

#include "host/usage/kernel.h"
#include "host/usage/links.h"
#include "internal/kernelio/kernelio.h"
#include "internal/kernelio/sysctl.h"

namespace usage {

static_assert(static_cast<size_t>(CTL_MAXNAME) == kernelio::kCtlMaxName);

namespace {

base::Error rawSysctl(std::string_view name, std::span<const int> extra, std::string& out) {
  char text[128];
  if (name.size() >= sizeof text) return sysErr(ENAMETOOLONG);
  std::memcpy(text, name.data(), name.size());
  text[name.size()] = '\0';
  std::array<int, kernelio::kCtlMaxName> mib;
  size_t len = mib.size();
  if (::sysctlnametomib(text, mib.data(), &len) != 0) return sysErr(errno);
  if (int err = kernelio::AppendToName(mib, len, extra); err != 0) return sysErr(err);
  const int err = kernelio::ReadGrowing(
      [&](void* into, size_t& size) {
        return ::sysctl(mib.data(), static_cast<u_int>(len), into, &size, nullptr, 0) == 0 ? 0 : errno;
      },
      out);
  return err == 0 ? base::Error() : sysErr(err);
}

base::Result<fsutil::Fd> linkSocket() {
  fsutil::Fd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return base::Error::FromErrno(errno);
  return fd;
}

}  // namespace

std::shared_ptr<Source> Default() {
  return NewKernel(rawSysctl, NewSocketLinks(LinkOps{linkSocket, kernelio::PointerIoctl}));
}

}  // namespace usage
