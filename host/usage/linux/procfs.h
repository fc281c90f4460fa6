// The Linux stand-in's readers of /proc and /sys texts, kept apart from the
// file reads so they can be checked against sample texts. Each gives what
// the FreeBSD record it stands in for needs.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "host/usage/reading.h"
#include "internal/base/error.h"

namespace usage::linuxfs {

// The "cpu" line of /proc/stat as FreeBSD's five tick counters.
base::Result<CPUTicks> cpuTicks(std::string_view stat);

// /proc/loadavg's three averages in hundredths, the file's own precision.
base::Result<std::array<uint32_t, 3>> loadHundredths(std::string_view loadavg);

// A "Key:  N kB" line of /proc/meminfo (or a "size 4 N" row of the ZFS
// arcstats, whose rows have a type column) in bytes; ENOENT when absent.
base::Result<uint64_t> meminfoBytes(std::string_view meminfo, std::string_view key);
base::Result<uint64_t> arcSize(std::string_view arcstats);

// The swap areas of /proc/swaps: size and use in bytes, in the file's order.
struct SwapArea {
  uint64_t size = 0;
  uint64_t used = 0;
};
base::Result<std::vector<SwapArea>> swaps(std::string_view text);

// One interface of /proc/net/dev with its counters in the order of
// Interface::counters (drops are the file's "drop" column).
struct NetDev {
  std::string name;
  std::array<uint64_t, 8> counters{};
};
base::Result<std::vector<NetDev>> netDev(std::string_view text);

// FreeBSD's interface type number for a Linux interface, from its uevent's
// DEVTYPE and the ARPHRD number in its type file.
uint8_t interfaceType(std::string_view uevent, unsigned arphrd);

// One line of /proc/diskstats: sectors are 512 bytes whatever the device.
struct DiskStat {
  std::string name;
  uint64_t reads = 0, readBytes = 0, writes = 0, writeBytes = 0;
};
base::Result<std::vector<DiskStat>> diskstats(std::string_view text);

// FreeBSD's device table (kern.devstat.all) for the whole disks of a
// /proc/diskstats text, those named in whole (the entries of /sys/block);
// partitions are left out, as FreeBSD's table holds none. Each record holds
// the kernel's own name with unit 0, for a kernel source that reads names
// whole (DeviceNames::Whole): "vda" stays "vda" and "nvme0n1" "nvme0n1".
base::Result<std::string> deviceTable(std::string_view diskstatsText, const std::set<std::string, std::less<>>& whole);

}  // namespace usage::linuxfs
