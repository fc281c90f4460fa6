// The facts adapter's kernel calls on FreeBSD: sysctl by name, uname(3),
// getfsstat(2) and statfs(2), and the uptime clock. The kernel's struct
// statfs is copied into the adapter's record field by field; nothing here
// interprets a value.
#include "host/facts/kernel.h"

#include <cerrno>
#include <cstring>
#include <time.h>
#include <vector>

// <sys/param.h> first: statfs(2) and mount(2) ask for it before
// <sys/mount.h>, and it brings <sys/types.h>, which sysctl(3) asks for
// before <sys/sysctl.h>.
// clang-format off
#include <sys/param.h>
#include <sys/mount.h>
#include <sys/sysctl.h>
#include <sys/time.h>
#include <sys/utsname.h>
// clang-format on

#include "internal/fsutil/mounts.h"
#include "internal/kernelio/sysctl.h"

namespace hostfacts {

static_assert(MNT_RDONLY == fsutil::kMntRdonly && MNT_LOCAL == fsutil::kMntLocal &&
              MNT_NOWAIT == fsutil::kMntNowait);

namespace {

// A sysctl's value, however long (kernelio::ReadGrowing).
base::Result<std::string> sysctlBytes(const std::string& name) {
  std::string buf;
  const int err = kernelio::ReadGrowing(
      [&](void* into, size_t& len) {
        return ::sysctlbyname(name.c_str(), into, &len, nullptr, 0) == 0 ? 0 : errno;
      },
      buf);
  if (err != 0) return base::Error::FromErrno(err);
  return buf;
}

base::Result<std::string> sysctlText(const std::string& name) {
  auto v = sysctlBytes(name);
  if (!v) return v.error();
  if (!v->empty() && v->back() == '\0') v->pop_back();
  return v;
}

base::Result<uint32_t> sysctlUint32(const std::string& name) {
  uint32_t v = 0;
  size_t len = sizeof v;
  if (::sysctlbyname(name.c_str(), &v, &len, nullptr, 0) != 0) return base::Error::FromErrno(errno);
  if (len != sizeof v) return base::Error::New(fmt::format("{} bytes; expected {}", len, sizeof v));
  return v;
}

base::Result<Timeval> sysctlTimeval(const std::string& name) {
  struct timeval tv {};
  size_t len = sizeof tv;
  if (::sysctlbyname(name.c_str(), &tv, &len, nullptr, 0) != 0) return base::Error::FromErrno(errno);
  if (len != sizeof tv) return base::Error::New(fmt::format("{} bytes; expected {}", len, sizeof tv));
  return Timeval{static_cast<int64_t>(tv.tv_sec), static_cast<int64_t>(tv.tv_usec)};
}

base::Result<Uname> unameCall() {
  struct utsname u {};
  if (::uname(&u) != 0) return base::Error::FromErrno(errno);
  return Uname{u.sysname, u.nodename, u.release, u.version, u.machine};
}

// The names are NUL-terminated inside their fixed arrays; a name that fills
// its array whole is taken up to the array's end.
template <size_t N>
std::string fixedName(const char (&a)[N]) {
  return std::string(a, ::strnlen(a, N));
}

StatfsRecord copy(const struct statfs& s) {
  StatfsRecord r;
  r.flags = static_cast<uint64_t>(s.f_flags);
  r.bsize = static_cast<uint64_t>(s.f_bsize);
  r.blocks = static_cast<uint64_t>(s.f_blocks);
  r.bfree = static_cast<uint64_t>(s.f_bfree);
  r.bavail = static_cast<int64_t>(s.f_bavail);
  r.fsid = {static_cast<uint32_t>(s.f_fsid.val[0]), static_cast<uint32_t>(s.f_fsid.val[1])};
  r.fstypename = fixedName(s.f_fstypename);
  r.mntfromname = fixedName(s.f_mntfromname);
  r.mntonname = fixedName(s.f_mntonname);
  return r;
}

base::Result<size_t> getfsstatCall(std::span<StatfsRecord> buf, int flags) {
  if (buf.empty()) {
    int n = ::getfsstat(nullptr, 0, flags);
    if (n < 0) return base::Error::FromErrno(errno);
    return static_cast<size_t>(n);
  }
  std::vector<struct statfs> raw(buf.size());
  int n = ::getfsstat(raw.data(), static_cast<long>(raw.size() * sizeof(struct statfs)), flags);
  if (n < 0) return base::Error::FromErrno(errno);
  for (int i = 0; i < n; ++i) buf[i] = copy(raw[i]);
  return static_cast<size_t>(n);
}

base::Error statfsCall(const std::string& path, StatfsRecord& out) {
  struct statfs s {};
  if (::statfs(path.c_str(), &s) != 0) return base::Error::FromErrno(errno);
  out = copy(s);
  return {};
}

base::Result<int64_t> kernelUptime() {
  struct timespec ts {};
  if (::clock_gettime(CLOCK_UPTIME, &ts) != 0) return base::Error::FromErrno(errno);
  return static_cast<int64_t>(ts.tv_sec);
}

}  // namespace

std::shared_ptr<kernel> newKernel() {
  auto k = std::make_shared<kernel>();
  k->sysctl = sysctlText;
  k->sysctlUint32 = sysctlUint32;
  k->sysctlRaw = sysctlBytes;
  k->sysctlTimeval = sysctlTimeval;
  k->uname = unameCall;
  k->getfsstat = getfsstatCall;
  k->statfs = statfsCall;
  k->uptime = kernelUptime;
  return k;
}

}  // namespace hostfacts
