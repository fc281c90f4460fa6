/*
 * Turns the texts of /proc and /sys files, already read by the caller, into numbers and records in
 * FreeBSD's units and order. The parsers split a text with lines, pick columns by position and
 * convert them with parseU64. Apart from interfaceType, which falls back to a default, they return
 * an error and no partial result when what they need is missing or unreadable. deviceTable builds
 * on diskstats, and nothing is kept between calls.
 */
#include "host/usage/linux/procfs.h"

#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "host/usage/kernel.h"
#include "host/usage/records.h"
#include "internal/base/text.h"

namespace usage::linuxfs {

namespace {

// True only if all of s is a decimal number that fits 64 bits. For an unsigned type from_chars
// takes no sign or leading space, and it fails on empty or overflowing input; the test on p
// refuses a tail. out may be written even on false: "12x" leaves 12 in it.
bool parseU64(std::string_view s, uint64_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// The views point into text, which must outlive them. A final newline adds no empty line, but
// blank lines in between are kept.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace

base::Result<CPUTicks> cpuTicks(std::string_view stat) {
  for (std::string_view line : lines(stat)) {
    auto f = base::Fields(line);
    // An exact match, so the per-processor lines cpu0, cpu1 and so on are passed over.
    if (f.empty() || f[0] != "cpu") continue;
    // user nice system idle iowait irq softirq [steal ...]
    if (f.size() < 8) return base::Error::New("/proc/stat: the cpu line has fewer than seven counters");
    // Only seven counters are read, so a steal column is dropped: "cpu 10 2 5 80 4 1 3 7" gives
    // 10, 2, 5, then 1 + 3 = 4 for interrupts and 80 + 4 = 84 for idle.
    uint64_t v[7];
    for (int i = 0; i < 7; ++i) {
      if (!parseU64(f[1 + i], v[i])) return base::Error::New("/proc/stat: the cpu line holds a non-number");
    }
    // FreeBSD counts time waiting for I/O as idle, and interrupts of both
    // kinds as interrupt time; time stolen by a hypervisor it never sees.
    return CPUTicks{v[0], v[1], v[2], v[5] + v[6], v[3] + v[4]};
  }
  return base::Error::New("/proc/stat has no cpu line");
}

base::Result<std::array<uint32_t, 3>> loadHundredths(std::string_view loadavg) {
  auto f = base::Fields(loadavg);
  if (f.size() < 3) return base::Error::New("/proc/loadavg has fewer than three averages");
  std::array<uint32_t, 3> out{};
  for (int i = 0; i < 3; ++i) {
    const std::string_view s = f[i];
    const size_t dot = s.find('.');
    uint64_t whole = 0, frac = 0;
    // Without a point, the one-digit "0" fails the length test below, so a bare "3" is refused.
    const std::string_view fs = dot == std::string_view::npos ? std::string_view("0") : s.substr(dot + 1);
    // Two digits are required because frac is added as hundredths: "1.50" gives 150, but "1.5"
    // would give 105. The limit on whole keeps the result within 32 bits: 40000000 * 100 + 99 is
    // 4000000099, below 4294967295.
    if (!parseU64(s.substr(0, dot), whole) || fs.size() != 2 || !parseU64(fs, frac) || whole > 40000000) {
      return base::Error::New(fmt::format("/proc/loadavg: {} is not a load average", base::QuoteN(s, 40)));
    }
    out[i] = static_cast<uint32_t>(whole * 100 + frac);
  }
  return out;
}

base::Result<uint64_t> meminfoBytes(std::string_view meminfo, std::string_view key) {
  for (std::string_view line : lines(meminfo)) {
    auto f = base::Fields(line);
    // Length, start and final colon together make the match exact: the key "Swap" does not match
    // "SwapTotal:".
    if (f.size() < 2 || f[0].size() != key.size() + 1 || !f[0].starts_with(key) || f[0].back() != ':')
      continue;
    uint64_t v = 0;
    if (!parseU64(f[1], v)) return base::Error::New(fmt::format("/proc/meminfo: {} is not a number", key));
    const uint64_t unit = f.size() > 2 && f[2] == "kB" ? 1024 : 1;
    return v * unit;
  }
  // Carries ENOENT so that a caller can tell an absent line from an unreadable number.
  return base::Error::Wrap(fmt::format("/proc/meminfo has no {} line", key), {sysErr(ENOENT)});
}

base::Result<uint64_t> arcSize(std::string_view arcstats) {
  for (std::string_view line : lines(arcstats)) {
    auto f = base::Fields(line);
    uint64_t v = 0;
    // A size row whose value does not parse is passed over; if no other row fits, the result is
    // the ENOENT below.
    if (f.size() == 3 && f[0] == "size" && parseU64(f[2], v)) return v;
  }
  return base::Error::Wrap("the ZFS arcstats have no size row", {sysErr(ENOENT)});
}

base::Result<std::vector<SwapArea>> swaps(std::string_view text) {
  std::vector<SwapArea> out;
  auto ls = lines(text);
  for (size_t i = 1; i < ls.size(); ++i) {  // the first line names the columns
    auto f = base::Fields(ls[i]);
    if (f.empty()) continue;
    SwapArea a;
    if (f.size() < 4 || !parseU64(f[2], a.size) || !parseU64(f[3], a.used)) {
      return base::Error::New("/proc/swaps holds a line that is not a swap area");
    }
    // The file counts in units of 1024 bytes: 2097148 becomes 2147479552.
    a.size *= 1024;
    a.used *= 1024;
    out.push_back(a);
  }
  return out;
}

base::Result<std::vector<NetDev>> netDev(std::string_view text) {
  std::vector<NetDev> out;
  auto ls = lines(text);
  for (size_t i = 2; i < ls.size(); ++i) {  // two lines of column names
    const std::string_view line = ls[i];
    if (base::TrimSpace(line).empty()) continue;
    // The name is split off before the fields, since the first counter may follow the colon
    // without a space, as in "eth0:123".
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return base::Error::New("/proc/net/dev holds a line without a name");
    auto f = base::Fields(line.substr(colon + 1));
    uint64_t v[16];
    if (f.size() < 16) return base::Error::New("/proc/net/dev holds a line with fewer than 16 counters");
    for (int k = 0; k < 16; ++k) {
      if (!parseU64(f[k], v[k]))
        return base::Error::New("/proc/net/dev holds a counter that is not a number");
    }
    NetDev d;
    d.name = std::string(base::TrimSpace(line.substr(0, colon)));
    // receive: bytes packets errs drop fifo frame compressed multicast;
    // transmit: bytes packets errs drop fifo colls carrier compressed.
    d.counters = {v[0], v[8], v[1], v[9], v[2], v[10], v[3], v[11]};
    out.push_back(std::move(d));
  }
  return out;
}

uint8_t interfaceType(std::string_view uevent, unsigned arphrd) {
  // DEVTYPE is tested first because Linux also gives bridges and VLANs the Ethernet number, which
  // would turn them into 6 below.
  for (std::string_view line : lines(uevent)) {
    if (line == "DEVTYPE=bridge") return 209;  // IFT_BRIDGE
    if (line == "DEVTYPE=vlan") return 135;    // IFT_L2VLAN
    if (line == "DEVTYPE=bond") return 161;    // IFT_IEEE8023ADLAG
  }
  switch (arphrd) {
    case 1:  // ARPHRD_ETHER
      return 6;
    case 32:  // ARPHRD_INFINIBAND
      return 199;
    case 772:  // ARPHRD_LOOPBACK
      return 24;
    default:
      return 1;  // IFT_OTHER
  }
}

base::Result<std::vector<DiskStat>> diskstats(std::string_view text) {
  std::vector<DiskStat> out;
  for (std::string_view line : lines(text)) {
    auto f = base::Fields(line);
    if (f.empty()) continue;
    // major minor name reads merged sectors ms writes merged sectors ...
    uint64_t v[7];
    // Ten fields are three labels and seven counters; later columns are ignored. "253 0 vda 10 0
    // 80 5 4 0 16" gives 10 reads with 80 * 512 = 40960 bytes and 4 writes with 16 * 512 = 8192
    // bytes.
    if (f.size() < 10) return base::Error::New("/proc/diskstats holds a line with fewer than seven counters");
    for (int k = 0; k < 7; ++k) {
      if (!parseU64(f[3 + k], v[k]))
        return base::Error::New("/proc/diskstats holds a counter that is not a number");
    }
    out.push_back(DiskStat{std::string(f[2]), v[0], v[2] * 512, v[4], v[6] * 512});
  }
  return out;
}

base::Result<std::string> deviceTable(std::string_view diskstatsText, const std::set<std::string, std::less<>>& whole) {
  auto disks = diskstats(diskstatsText);
  if (!disks) return disks.error();
  std::string out;
  // Written before any disk is looked at, so when none is in whole the result is a header without
  // records.
  records::devstatHeader(out, 1);
  for (const auto& disk : *disks) {
    if (!whole.contains(disk.name)) continue;
    // Bytes come before operations here, and read before write in each pair, unlike the order of
    // DiskStat's fields.
    records::appendDevstat(out, {disk.name, 0, {disk.readBytes, disk.writeBytes, disk.reads, disk.writes}, 0});
  }
  return out;
}

}  // namespace usage::linuxfs
