// The Linux stand-in for the facts adapter's kernel calls. It answers the
// same questions from the running Linux kernel, so host.info and
// host.storage tell the truth about a development machine. Each fact comes
// from the cheapest place Linux keeps it; the texts of /proc/stat and
// /proc/meminfo are made afresh at every read, a block for every processor.
//
//   uname            uname(2)
//   kern.osrelease   uname release (what /proc/sys/kernel/osrelease shows)
//   kern.hostuuid    /sys/class/dmi/id/product_uuid, else /etc/machine-id
//                    written as a UUID (8-4-4-4-12)
//   hw.machine_arch  uname machine (Linux has no separate architecture name)
//   hw.model         "model name" of /proc/cpuinfo, read only until that
//                    line (or the whole text for the line other
//                    architectures use for it)
//   kern.osreldate   derived from the release: major × 100000 +
//                    minor × 1000 + patch (linuxfs::releaseNumber), so
//                    6.1.0 gives 601000 as FreeBSD 14.2 gives 1402000
//   hw.ncpu          the processors this process may run on
//                    (sched_getaffinity), what nproc(1) counts
//   kern.boottime    CLOCK_REALTIME less CLOCK_BOOTTIME (whole seconds;
//                    microseconds 0), the btime of /proc/stat
//   uptime           CLOCK_BOOTTIME, which like FreeBSD's uptime clock
//                    counts from boot
//   vm.loadavg       sysinfo(2)'s loads as the 64-bit load record
//   hw.physmem       sysinfo(2)'s total RAM, the MemTotal of /proc/meminfo
//   security.jail.jailed  0: Linux has no jails
//   getfsstat        /proc/self/mountinfo, which never waits on a
//                    filesystem; local unless the type is a network one
//                    (nfs, cifs, 9p, ceph, autofs...); FUSE types ("fuse",
//                    "fuseblk", "fuse.*") are the user-space ones. Linux
//                    keeps no cached figures, so a mount that is not probed
//                    is listed with zero sizes.
//   statfs           the path opened with O_PATH; fstatfs(2) of it for the
//                    figures (f_frsize, the fundamental block size), its
//                    mount id (/proc/self/fdinfo) for the filesystem id, and
//                    the mountinfo entry of that id for the three names, so
//                    a covered mountpoint reads as another filesystem. The
//                    mount id stands for FreeBSD's fsid on both sides.
//
// Any other sysctl name is ENOENT, as FreeBSD answers an unknown one.
//
// What FreeBSD fixes at boot (kern.osrelease, kern.osreldate,
// kern.hostuuid, hw.machine_arch, hw.model, hw.physmem) is read here once,
// the first time it reads without an error, and kept for the life of the
// process, so host.info reads no file but those FreeBSD would ask of its
// kernel: Linux too keeps the release, the machine and the processor until
// the next boot, and the stand-in holds the rest as FreeBSD does.
#include "host/facts/kernel.h"

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <sched.h>
#include <time.h>
#include <type_traits>
#include <unistd.h>

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>

#include "host/facts/linux/procfs.h"
#include "internal/base/text.h"
#include "internal/fsutil/files.h"

namespace hostfacts {

namespace {

base::Result<std::string> readTrimmed(const std::string& path) {
  auto text = fsutil::ReadFileLimited(path, 1 << 20);
  if (!text) return text.error();
  return std::string(base::TrimSpace(*text));
}

base::Result<std::string> hostUUID() {
  auto dmi = readTrimmed("/sys/class/dmi/id/product_uuid");
  if (dmi && !dmi->empty()) return *dmi;
  auto id = readTrimmed("/etc/machine-id");
  if (!id) return id.error();
  auto uuid = linuxfs::machineIDAsUUID(*id);
  if (!uuid) return base::Fail("/etc/machine-id: {}", base::Cause(uuid.error()));
  return uuid;
}

base::Result<Uname> unameCall() {
  struct utsname u {};
  if (::uname(&u) != 0) return base::Error::FromErrno(errno);
  return Uname{u.sysname, u.nodename, u.release, u.version, u.machine};
}

// The processor model from the start of /proc/cpuinfo: reading on past the
// first processor's block would only make the kernel print every other one.
// The kernel prints blocks until a read is filled, so the reads are small:
// the first takes one block, which holds the line on every x86 machine.
base::Result<std::string> cpuModelCall() {
  constexpr size_t kLimit = 16 << 20;
  auto fd = fsutil::Open("/proc/cpuinfo", O_RDONLY);
  if (!fd) return fd.error();
  std::string text;
  char buf[1024];
  while (!linuxfs::cpuModelRead(text)) {
    ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error::FromErrno(errno, "read /proc/cpuinfo");
    }
    if (n == 0) break;
    if (text.size() + static_cast<size_t>(n) > kLimit) {
      return base::Error::New(fmt::format("read /proc/cpuinfo: file is larger than {} bytes", kLimit));
    }
    text.append(buf, static_cast<size_t>(n));
  }
  return linuxfs::cpuModel(text);
}

// A fact fixed until the next boot, as read: read until a reading
// succeeds, then kept.
template <auto read>
auto bootFact() -> decltype(read()) {
  using T = std::remove_cvref_t<decltype(*read())>;
  static std::mutex mu;
  static std::optional<T> value;
  std::lock_guard lock(mu);
  if (value) return *value;
  auto v = read();
  if (v) value = *v;
  return v;
}

base::Result<struct sysinfo> sysinfoCall() {
  struct sysinfo si {};
  if (::sysinfo(&si) != 0) return base::Error::FromErrno(errno);
  return si;
}

// hw.physmem: sysinfo(2)'s total RAM as an 8-byte unsigned long.
base::Result<std::string> physmemRaw() {
  auto si = sysinfoCall();
  if (!si) return si.error();
  uint64_t bytes = uint64_t{si->totalram} * (si->mem_unit != 0 ? si->mem_unit : 1);
  std::string raw(8, '\0');
  for (size_t i = 0; i < 8; ++i) raw[i] = static_cast<char>((bytes >> (8 * i)) & 0xff);
  return raw;
}

base::Result<std::string> sysctlText(const std::string& name) {
  if (name == "kern.osrelease" || name == "hw.machine_arch") {
    auto u = bootFact<unameCall>();
    if (!u) return u.error();
    return name == "kern.osrelease" ? u->release : u->machine;
  }
  if (name == "kern.hostuuid") return bootFact<hostUUID>();
  if (name == "hw.model") return bootFact<cpuModelCall>();
  return base::Error::FromErrno(ENOENT);
}

base::Result<uint32_t> sysctlUint32(const std::string& name) {
  if (name == "kern.osreldate") {
    auto u = bootFact<unameCall>();
    if (!u) return u.error();
    return linuxfs::releaseNumber(u->release);
  }
  if (name == "hw.ncpu") {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return base::Error::FromErrno(errno);
    return static_cast<uint32_t>(CPU_COUNT(&set));
  }
  if (name == "security.jail.jailed") return 0u;
  return base::Error::FromErrno(ENOENT);
}

base::Result<std::string> sysctlRaw(const std::string& name) {
  if (name == "vm.loadavg") {
    auto si = sysinfoCall();
    if (!si) return si.error();
    return linuxfs::loadRecord({si->loads[0], si->loads[1], si->loads[2]});
  }
  if (name == "hw.physmem") return bootFact<physmemRaw>();
  return base::Error::FromErrno(ENOENT);
}

base::Result<Timeval> sysctlTimeval(const std::string& name) {
  if (name != "kern.boottime") return base::Error::FromErrno(ENOENT);
  struct timespec real {};
  struct timespec boot {};
  if (::clock_gettime(CLOCK_BOOTTIME, &boot) != 0 || ::clock_gettime(CLOCK_REALTIME, &real) != 0) {
    return base::Error::FromErrno(errno);
  }
  auto ns = [](const timespec& t) { return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; };
  return Timeval{linuxfs::bootSeconds(ns(real), ns(boot)), 0};
}

base::Result<std::vector<StatfsRecord>> mountTable() {
  auto text = fsutil::ReadFileLimited("/proc/self/mountinfo", 64 << 20);
  if (!text) return text.error();
  return linuxfs::parseMountinfo(*text);
}

base::Result<size_t> getfsstat(std::span<StatfsRecord> buf, int /*flags: the table never waits*/) {
  auto table = mountTable();
  if (!table) return table.error();
  if (buf.empty()) return table->size();
  size_t n = std::min(buf.size(), table->size());
  for (size_t i = 0; i < n; ++i) buf[i] = std::move((*table)[i]);
  return n;
}

base::Error statfsCall(const std::string& path, StatfsRecord& out) {
  // One descriptor for both questions, so the figures and the mount id
  // describe the same mount even if something is mounted over path between.
  auto fd = fsutil::Open(path, O_PATH);
  if (!fd) return base::Error::FromErrno(fd.error().Errno());
  struct statfs fs {};
  if (::fstatfs(fd->get(), &fs) != 0) return base::Error::FromErrno(errno);
  auto fdinfo = fsutil::ReadFileLimited(fmt::format("/proc/self/fdinfo/{}", fd->get()), 64 << 10);
  if (!fdinfo) return fdinfo.error();
  auto id = linuxfs::fdinfoMountID(*fdinfo);
  if (!id) return id.error();
  auto table = mountTable();
  if (!table) return table.error();
  StatfsRecord r;
  for (const auto& m : *table) {
    if (m.fsid[0] == *id) {
      r.flags = m.flags & kMntLocal;
      r.fstypename = m.fstypename;
      r.mntfromname = m.mntfromname;
      r.mntonname = m.mntonname;
      break;
    }
  }
  if (fs.f_flags & ST_RDONLY) r.flags |= kMntRdonly;
  r.bsize = static_cast<uint64_t>(fs.f_frsize != 0 ? fs.f_frsize : fs.f_bsize);
  r.blocks = fs.f_blocks;
  r.bfree = fs.f_bfree;
  r.bavail = static_cast<int64_t>(fs.f_bavail);
  r.fsid = {*id, 0};
  out = std::move(r);
  return {};
}

base::Result<int64_t> uptimeClock() {
  struct timespec ts {};
  if (::clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return base::Error::FromErrno(errno);
  return static_cast<int64_t>(ts.tv_sec);
}

}  // namespace

std::shared_ptr<kernel> newKernel() {
  auto k = std::make_shared<kernel>();
  k->sysctl = sysctlText;
  k->sysctlUint32 = sysctlUint32;
  k->sysctlRaw = sysctlRaw;
  k->sysctlTimeval = sysctlTimeval;
  k->uname = unameCall;
  k->getfsstat = getfsstat;
  k->statfs = statfsCall;
  k->uptime = uptimeClock;
  k->userSpace = linuxfs::userSpaceType;
  return k;
}

}  // namespace hostfacts
