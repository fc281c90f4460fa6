// The usage source's kernel calls on FreeBSD: sysctl by name with extra
// integers appended to its numeric identifier, and the local datagram
// socket the bridge and VLAN ioctls go through. Nothing here interprets a
// value.
#include <cerrno>
#include <cstring>

#include <sys/socket.h>
#include <sys/sysctl.h>
#include <sys/types.h>

#include "host/usage/kernel.h"
#include "host/usage/links.h"
#include "internal/kernelio/kernelio.h"

namespace usage {

namespace {

base::Error rawSysctl(std::string_view name, std::span<const int> extra, std::string& out) {
  char text[128];
  if (name.size() >= sizeof text) return sysErr(ENAMETOOLONG);
  std::memcpy(text, name.data(), name.size());
  text[name.size()] = '\0';
  int mib[CTL_MAXNAME];
  size_t len = CTL_MAXNAME;
  if (::sysctlnametomib(text, mib, &len) != 0) return sysErr(errno);
  if (len + extra.size() > CTL_MAXNAME) return sysErr(EINVAL);
  for (int v : extra) mib[len++] = v;
  // The value may grow between asking its size and reading it.
  for (int attempt = 0; attempt < 8; ++attempt) {
    size_t size = 0;
    if (::sysctl(mib, static_cast<u_int>(len), nullptr, &size, nullptr, 0) != 0) return sysErr(errno);
    out.resize(size + size / 8 + 64);
    size = out.size();
    if (::sysctl(mib, static_cast<u_int>(len), out.data(), &size, nullptr, 0) != 0) {
      if (errno == ENOMEM) continue;
      return sysErr(errno);
    }
    out.resize(size);
    return {};
  }
  return sysErr(ENOMEM);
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
