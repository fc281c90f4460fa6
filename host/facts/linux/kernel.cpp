// The Linux stand-in for the facts adapter's kernel calls. It answers the
// same questions from the running Linux kernel, so host.info and
// host.storage tell the truth about a development machine:
//
//   uname            uname(2)
//   kern.osrelease   /proc/sys/kernel/osrelease (Linux's own sysctl of that name)
//   kern.hostuuid    /sys/class/dmi/id/product_uuid, else /etc/machine-id
//                    written as a UUID (8-4-4-4-12)
//   hw.machine_arch  uname machine (Linux has no separate architecture name)
//   hw.model         "model name" of /proc/cpuinfo (or the line other
//                    architectures use for it)
//   kern.osreldate   derived from kern.osrelease: major × 100000 +
//                    minor × 1000 + patch (linuxfs::releaseNumber), so
//                    6.1.0 gives 601000 as FreeBSD 14.2 gives 1402000
//   hw.ncpu          the processors this process may run on
//                    (sched_getaffinity), what nproc(1) counts
//   kern.boottime    btime of /proc/stat (whole seconds; microseconds 0)
//   uptime           CLOCK_BOOTTIME, which like FreeBSD's uptime clock
//                    counts from boot
//   vm.loadavg       /proc/loadavg as the 64-bit load record, scale 100
//   hw.physmem       MemTotal of /proc/meminfo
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
#include "host/facts/kernel.h"

#include <cerrno>
#include <fcntl.h>
#include <sched.h>
#include <time.h>

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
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

base::Result<std::string> sysctlText(const std::string& name) {
  if (name == "kern.osrelease") return readTrimmed("/proc/sys/kernel/osrelease");
  if (name == "kern.hostuuid") return hostUUID();
  if (name == "hw.machine_arch") {
    auto u = unameCall();
    if (!u) return u.error();
    return u->machine;
  }
  if (name == "hw.model") {
    auto info = fsutil::ReadFileLimited("/proc/cpuinfo", 16 << 20);
    if (!info) return info.error();
    return linuxfs::cpuModel(*info);
  }
  return base::Error::FromErrno(ENOENT);
}

base::Result<uint32_t> sysctlUint32(const std::string& name) {
  if (name == "kern.osreldate") {
    auto rel = readTrimmed("/proc/sys/kernel/osrelease");
    if (!rel) return rel.error();
    return linuxfs::releaseNumber(*rel);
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
    auto text = fsutil::ReadFileLimited("/proc/loadavg", 4096);
    if (!text) return text.error();
    return linuxfs::loadRecord(*text);
  }
  if (name == "hw.physmem") {
    auto text = fsutil::ReadFileLimited("/proc/meminfo", 1 << 20);
    if (!text) return text.error();
    auto bytes = linuxfs::memTotal(*text);
    if (!bytes) return bytes.error();
    std::string raw(8, '\0');
    for (size_t i = 0; i < 8; ++i) raw[i] = static_cast<char>((*bytes >> (8 * i)) & 0xff);
    return raw;
  }
  return base::Error::FromErrno(ENOENT);
}

base::Result<Timeval> sysctlTimeval(const std::string& name) {
  if (name != "kern.boottime") return base::Error::FromErrno(ENOENT);
  auto text = fsutil::ReadFileLimited("/proc/stat", 16 << 20);
  if (!text) return text.error();
  auto sec = linuxfs::bootTime(*text);
  if (!sec) return sec.error();
  return Timeval{*sec, 0};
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
