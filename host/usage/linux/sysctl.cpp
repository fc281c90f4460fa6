// The Linux stand-in for the usage source's kernel reader. It answers the
// FreeBSD sysctl names the usage source asks for with FreeBSD's own record
// layouts, built from what the running Linux kernel reports, so that the
// whole pipeline (decoders, sharing rules, rates, store) runs here for real:
//
//   kern.cp_time                  the "cpu" line of /proc/stat: user, nice,
//                                 system, irq + softirq as interrupt, idle +
//                                 iowait as idle (steal is left out: FreeBSD
//                                 never sees it)
//   vm.loadavg                    /proc/loadavg in hundredths, scale 100
//   vm.stats.vm.v_page_size       sysconf(_SC_PAGESIZE)
//   hw.physmem                    MemTotal of /proc/meminfo
//   vm.stats.vm.v_active_count    Active of /proc/meminfo, in pages
//   vm.stats.vm.v_inactive_count  Inactive, in pages
//   vm.stats.vm.v_free_count      MemFree, in pages
//   vm.stats.vm.v_wire_count      none: Linux keeps no count of wired pages
//   vm.stats.vm.v_laundry_count   none: Linux has no laundry queue
//   kstat.zfs.misc.arcstats.size  the size row of /proc/spl/kstat/zfs/arcstats
//                                 when ZFS is loaded; none without ZFS
//   vm.swap_info.N                the N-th area of /proc/swaps, in pages;
//                                 ENOENT past the last
//   net.routetable 0 0 3 0        one interface message per line of
//                                 /proc/net/dev (its counters, in the
//                                 kernel's order), the kind from
//                                 /sys/class/net/<name>: a bridge is type
//                                 209, a vlan 135, a bond 161 (its slaves are
//                                 ordinary interfaces), loopback 24 with
//                                 IFF_LOOPBACK, Ethernet 6, InfiniBand 199,
//                                 anything else 1
//   kern.devstat.version          6
//   kern.devstat.all              one record per whole disk of /sys/block,
//                                 counters from /proc/diskstats (sectors of
//                                 512 bytes), the kernel's whole name with
//                                 unit 0, read whole by the source (a disk
//                                 without a unit number, such as vda, has
//                                 none in what is published)
//
// A value with no exact Linux twin is not invented: the read fails with the
// reason and ENOENT, and since errors are per group, every memory series is
// missing on Linux with that reason, and memory.arc without ZFS. Any other
// name is ENOENT, as FreeBSD answers an unknown one.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <set>
#include <unistd.h>

#include <fmt/format.h>

#include "host/usage/kernel.h"
#include "host/usage/linux/procfs.h"
#include "host/usage/linux/standin.h"
#include "host/usage/records.h"
#include "internal/base/text.h"
#include "internal/fsutil/files.h"

namespace usage {

namespace {

constexpr size_t kMaxProcFile = 4 << 20;

base::Result<std::string> readProc(const std::string& path) {
  return fsutil::ReadFileLimited(path, kMaxProcFile);
}

base::Error noTwin(std::string_view why) { return base::Error::Wrap(std::string(why), {sysErr(ENOENT)}); }

uint64_t pageSize() {
  const long ps = ::sysconf(_SC_PAGESIZE);
  return ps > 0 ? static_cast<uint64_t>(ps) : 4096;
}

base::Error meminfoPages(std::string_view key, std::string& out) {
  auto text = readProc("/proc/meminfo");
  if (!text) return text.error();
  auto bytes = linuxfs::meminfoBytes(*text, key);
  if (!bytes) return bytes.error();
  out = records::number64(*bytes / pageSize());
  return {};
}

base::Error swapInfo(int index, std::string& out) {
  auto text = readProc("/proc/swaps");
  if (!text) return text.error();
  auto areas = linuxfs::swaps(*text);
  if (!areas) return areas.error();
  if (index < 0 || static_cast<size_t>(index) >= areas->size()) return sysErr(ENOENT);
  const auto& a = (*areas)[index];
  const uint64_t ps = pageSize();
  out = records::swapDevice(static_cast<uint32_t>(std::min<uint64_t>(a.size / ps, 0x7FFFFFFF)),
                            static_cast<uint32_t>(std::min<uint64_t>(a.used / ps, 0x7FFFFFFF)));
  return {};
}

std::string sysText(const std::string& path) {
  auto t = fsutil::ReadFileLimited(path, 1 << 16);
  return t ? std::string(base::TrimSpace(*t)) : std::string();
}

base::Error interfaceList(std::string& out) {
  auto text = readProc("/proc/net/dev");
  if (!text) return text.error();
  auto devs = linuxfs::netDev(*text);
  if (!devs) return devs.error();
  out.clear();
  for (const auto& d : *devs) {
    const std::string dir = "/sys/class/net/" + d.name;
    unsigned arphrd = 0, flags = 0, index = 0;
    const std::string type = sysText(dir + "/type"), fl = sysText(dir + "/flags"),
                      ix = sysText(dir + "/ifindex");
    std::from_chars(type.data(), type.data() + type.size(), arphrd);
    if (fl.starts_with("0x")) std::from_chars(fl.data() + 2, fl.data() + fl.size(), flags, 16);
    std::from_chars(ix.data(), ix.data() + ix.size(), index);
    records::IfRecord r;
    r.name = d.name;
    r.type = linuxfs::interfaceType(sysText(dir + "/uevent"), arphrd);
    r.flags = flags & 0x9;  // IFF_UP and IFF_LOOPBACK, the same bits on both systems
    r.index = static_cast<uint16_t>(index);
    r.counters = d.counters;
    records::appendIfInfo(out, r);
  }
  return {};
}

base::Error deviceTable(std::string& out) {
  auto text = readProc("/proc/diskstats");
  if (!text) return text.error();
  // Only whole disks, as FreeBSD's table holds: partitions are not in /sys/block.
  std::set<std::string, std::less<>> whole;
  if (auto names = fsutil::List("/sys/block")) whole.insert(names->begin(), names->end());
  auto table = linuxfs::deviceTable(*text, whole);
  if (!table) return table.error();
  out = std::move(*table);
  return {};
}

base::Error standIn(std::string_view name, std::span<const int> extra, std::string& out) {
  if (name == "vm.swap_info" && extra.size() == 1) return swapInfo(extra[0], out);
  if (name == "net.routetable") {
    static constexpr int ifList[] = {0, 0, 3, 0};
    if (!std::equal(extra.begin(), extra.end(), std::begin(ifList), std::end(ifList))) return sysErr(ENOENT);
    return interfaceList(out);
  }
  if (!extra.empty()) return sysErr(ENOENT);
  if (name == "kern.cp_time") {
    auto text = readProc("/proc/stat");
    if (!text) return text.error();
    auto t = linuxfs::cpuTicks(*text);
    if (!t) return t.error();
    out = records::cpTime(*t);
    return {};
  }
  if (name == "vm.loadavg") {
    auto text = readProc("/proc/loadavg");
    if (!text) return text.error();
    auto l = linuxfs::loadHundredths(*text);
    if (!l) return l.error();
    out = records::loadavg(*l, 100);
    return {};
  }
  if (name == "vm.stats.vm.v_page_size") {
    out = records::number32(static_cast<uint32_t>(pageSize()));
    return {};
  }
  if (name == "hw.physmem") {
    auto text = readProc("/proc/meminfo");
    if (!text) return text.error();
    auto b = linuxfs::meminfoBytes(*text, "MemTotal");
    if (!b) return b.error();
    out = records::number64(*b);
    return {};
  }
  if (name == "vm.stats.vm.v_active_count") return meminfoPages("Active", out);
  if (name == "vm.stats.vm.v_inactive_count") return meminfoPages("Inactive", out);
  if (name == "vm.stats.vm.v_free_count") return meminfoPages("MemFree", out);
  if (name == "vm.stats.vm.v_wire_count") {
    return noTwin("Linux keeps no count of wired pages, the memory that cannot be paged out");
  }
  if (name == "vm.stats.vm.v_laundry_count") {
    return noTwin("Linux has no laundry queue of pages waiting to be written out");
  }
  if (name == "kstat.zfs.misc.arcstats.size") {
    auto text = readProc("/proc/spl/kstat/zfs/arcstats");
    if (!text) return noTwin("ZFS is not loaded (no /proc/spl/kstat/zfs/arcstats)");
    auto size = linuxfs::arcSize(*text);
    if (!size) return size.error();
    out = records::number64(*size);
    return {};
  }
  if (name == "kern.devstat.version") {
    out = records::number32(kDevstatVersion);
    return {};
  }
  if (name == "kern.devstat.all") return deviceTable(out);
  return sysErr(ENOENT);
}

}  // namespace

Sysctl LinuxSysctl() { return standIn; }

std::shared_ptr<Source> Default() { return NewKernel(standIn, NewSysfsLinks(), DeviceNames::Whole); }

}  // namespace usage
