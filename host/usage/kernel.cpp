/*
 * Fills a Reading group by group from sysctl values. Group methods fetch raw bytes into one shared
 * buffer, hand them to a decoder and return an error that Read stores under that group, so a
 * failure in one does not stop the next. Memory and swap both turn page counts into bytes through
 * a page size that is asked once and kept; network and storage pass their decoders a function that
 * takes names from an interning table. The buffer holds only the latest value, so it must be
 * decoded before the next sysctl is read.
 */
#include "host/usage/kernel.h"

#include <cerrno>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "host/usage/decode.h"

namespace usage {

namespace {

constexpr std::string_view kPageSize = "vm.stats.vm.v_page_size";
constexpr std::string_view kPhysmem = "hw.physmem";
constexpr std::string_view kSwapInfo = "vm.swap_info";
constexpr std::string_view kRouteTable = "net.routetable";
constexpr std::string_view kDevstatAll = "kern.devstat.all";
constexpr std::string_view kDevstatVersionName = "kern.devstat.version";

}  // namespace

// The texts begin with a space because callers append them straight after the cause. An errno
// without a case adds nothing.
std::string_view hint(const base::Error& err) {
  switch (err.Errno()) {
    case ENOENT:
      return " (this kernel, or this jail, has no such value)";
    case EPERM:
    case EACCES:
      return " (not readable from here; a jail may not see it)";
    default:
      return {};
  }
}

// The three common errors are built together at the first call, whatever errno it brings, and
// returned by copy after that. Any other errno builds a new error each time.
base::Error sysErr(int err) {
  static const base::Error noent = base::Error::FromErrno(ENOENT);
  static const base::Error perm = base::Error::FromErrno(EPERM);
  static const base::Error acces = base::Error::FromErrno(EACCES);
  switch (err) {
    case ENOENT:
      return noent;
    case EPERM:
      return perm;
    case EACCES:
      return acces;
    default:
      return base::Error::FromErrno(err);
  }
}

Kernel::Kernel(Sysctl sysctl, std::shared_ptr<Links> links, DeviceNames devices)
    : sysctl_(std::move(sysctl)), links_(std::move(links)) {
  // The name functions hold this, so they work only while the Kernel stays at its address; the
  // deleted copy constructor and assignment keep that true.
  name_ = [this](std::string_view bytes, int64_t unit) -> const std::string& { return intern(bytes, unit); };
  deviceName_ = name_;
  if (devices == DeviceNames::Whole) {
    // Passing -1 drops the record's unit number: "vda" with unit 0 stays "vda" instead of becoming
    // "vda0".
    deviceName_ = [this](std::string_view bytes, int64_t) -> const std::string& { return intern(bytes, -1); };
  }
}

std::shared_ptr<Kernel> NewKernel(Sysctl sysctl, std::shared_ptr<Links> links, DeviceNames devices) {
  return std::make_shared<Kernel>(std::move(sysctl), std::move(links), devices);
}

const std::string& Kernel::intern(std::string_view bytes, int64_t unit) {
  // Built on the stack so that a name seen before costs no allocation.
  char small[88];
  std::string large;
  char* text = small;
  // 24 spare bytes cover the 19 digits a non-negative int64_t can need. A name of up to 64 bytes
  // stays in the stack buffer (64 + 24 = 88); one of 65 goes to the string.
  const size_t room = bytes.size() + 24;
  if (room > sizeof small) {
    large.resize(room);
    text = large.data();
  }
  std::memcpy(text, bytes.data(), bytes.size());
  size_t len = bytes.size();
  if (unit >= 0) len = fmt::format_to(text + len, "{}", unit) - text;
  const std::string_view key(text, len);
  if (auto it = names_.find(key); it != names_.end()) return *it;
  // The key views the local buffer, not the table, so it survives the drop. Strings handed out
  // earlier do not: a returned reference holds only until a new name finds the table full.
  if (names_.size() >= kMaxNames) names_ = {};
  return *names_.emplace(key).first;
}

// The extra integers go to the reader but not into the error text, so a failed interface list is
// reported as net.routetable alone.
base::Error Kernel::read(std::string_view name, std::span<const int> extra) {
  if (auto err = sysctl_(name, extra, buf_))
    return base::Fail("sysctl {}: {}{}", name, base::Cause(err), hint(err));
  return {};
}

base::Result<uint64_t> Kernel::number(std::string_view name) {
  if (auto err = read(name)) return err;
  auto v = decodeUnsigned(buf_);
  if (!v) return base::Fail("sysctl {}: {}", name, base::Cause(v.error()));
  return v;
}

base::Result<uint64_t> Kernel::pages() {
  if (pageSize_ != 0) return pageSize_;
  auto v = number(kPageSize);
  if (!v) return v;
  // Zero is refused and not stored: inBytes divides by this value, and a pageSize_ of 0 means not
  // yet known, so the next call asks again.
  if (*v == 0) {
    return base::Error::New(
        fmt::format("sysctl {}: the kernel says a page of memory is 0 bytes, so nothing "
                    "counted in pages can be given in bytes",
                    kPageSize));
  }
  pageSize_ = *v;
  return pageSize_;
}

base::Result<uint64_t> Kernel::inBytes(std::string_view name, uint64_t pages, uint64_t pageSize) {
  // Comparing with the quotient catches the overflow before the product can wrap. With 4096-byte
  // pages the largest count accepted is 2^52 - 1. pageSize must not be 0, which pages() ensures.
  if (pages > std::numeric_limits<uint64_t>::max() / pageSize) {
    return base::Error::New(fmt::format("sysctl {}: {} pages of {} bytes is more memory than can be counted",
                                        name, pages, pageSize));
  }
  return pages * pageSize;
}

void Kernel::Read(Reading& r) {
  // The group methods set a partial error but do not clear one, so an entry from the last reading
  // would otherwise stay after a clean sample. The Errs entries below are assigned on success too.
  for (auto& p : r.Partial) p = {};
  r.Errs[GroupCPU] = cpu(r);
  r.Errs[GroupLoad] = load(r);
  r.Errs[GroupMemory] = memory(r);
  auto arc = number("kstat.zfs.misc.arcstats.size");
  r.ARC = arc ? *arc : 0;
  r.Errs[GroupARC] = arc.error();
  r.Errs[GroupSwap] = swap(r);
  r.Errs[GroupNetwork] = network(r);
  r.Errs[GroupStorage] = storage(r);
}

base::Error Kernel::cpu(Reading& r) {
  if (auto err = read("kern.cp_time")) return err;
  return decodeCPTime(buf_, r.CPU);
}

base::Error Kernel::load(Reading& r) {
  if (auto err = read("vm.loadavg")) return err;
  return decodeLoadavg(buf_, r.Load);
}

base::Error Kernel::memory(Reading& r) {
  auto ps = pages();
  if (!ps) return ps.error();
  // Kept only once it is known to be non-zero, so a failed or zero answer is asked for again at
  // the next reading.
  if (physmem_ == 0) {
    auto v = number(kPhysmem);
    if (!v) return v.error();
    if (*v == 0) {
      return base::Error::New(
          fmt::format("sysctl {}: the kernel says the host has 0 bytes of memory", kPhysmem));
    }
    physmem_ = *v;
  }
  r.MemTotal = physmem_;
  struct Count {
    std::string_view name;
    uint64_t Reading::*field;
  };
  static constexpr Count counts[] = {
      {"vm.stats.vm.v_active_count", &Reading::MemActive},
      {"vm.stats.vm.v_wire_count", &Reading::MemWired},
      {"vm.stats.vm.v_inactive_count", &Reading::MemInactive},
      {"vm.stats.vm.v_laundry_count", &Reading::MemLaundry},
      {"vm.stats.vm.v_free_count", &Reading::MemFree},
  };
  for (const auto& c : counts) {
    // Zeroed before the read, so a count that fails shows 0 and not the last sample's value.
    // Counts already converted in this pass keep their new values.
    r.*c.field = 0;
    auto n = number(c.name);
    if (!n) return n.error();
    auto bytes = inBytes(c.name, *n, *ps);
    if (!bytes) return bytes.error();
    r.*c.field = *bytes;
  }
  return {};
}

base::Error Kernel::swap(Reading& r) {
  auto ps = pages();
  if (!ps) return ps.error();
  uint64_t total = 0, used = 0;
  for (int i = 0; i < kMaxSwapDevices; ++i) {
    swapArg_ = i;
    // Calls the reader directly, not through read(), so that ENOENT can end the walk before any
    // error text is built. ENOENT for device 0 means no swap: both totals become 0 without an
    // error.
    if (auto err = sysctl_(kSwapInfo, std::span<const int>(&swapArg_, 1), buf_)) {
      if (err.Errno() == ENOENT) break;  // no more devices
      return base::Fail("sysctl {}.{}: {}{}", kSwapInfo, i, base::Cause(err), hint(err));
    }
    auto dev = decodeSwapDevice(buf_);
    if (!dev) return dev.error();
    // Summed in pages and converted once after the walk: 1000 and 2000 blocks of 4096 bytes give
    // 12288000 bytes.
    total += dev->blocks;
    used += dev->used;
  }
  auto totalBytes = inBytes(kSwapInfo, total, *ps);
  if (!totalBytes) return totalBytes.error();
  r.SwapTotal = *totalBytes;
  auto usedBytes = inBytes(kSwapInfo, used, *ps);
  if (!usedBytes) return usedBytes.error();
  r.SwapUsed = *usedBytes;
  return {};
}

base::Error Kernel::network(Reading& r) {
  // Cleared before the read, so a failed read leaves no interfaces from the last sample.
  r.Interfaces.clear();
  // Protocol 0, every address family, NET_RT_IFLIST, every interface.
  static constexpr int args[] = {0, 0, 3, 0};
  if (auto err = read(kRouteTable, args)) return err;
  ListResult res = decodeIfList(buf_, r.Interfaces, name_);
  if (res.err) return res.err;
  // Sharing is worked out even when records were left out. Partial holds one error per group, and
  // the left-out count takes precedence over a sharing error.
  base::Error shared = share(r.Interfaces);
  if (res.leftOut > 0) {
    r.Partial[GroupNetwork] = base::Error::New(fmt::format(
        "sysctl {}: {} of the interfaces in the kernel's list could not be read (a record that is "
        "malformed, or one past the {} a reading holds)",
        kRouteTable, res.leftOut, kMaxListed));
  } else if (shared) {
    r.Partial[GroupNetwork] = shared;
  }
  return {};
}

base::Error Kernel::storage(Reading& r) {
  r.Devices.clear();
  if (!devstatOK_) {
    auto v = number(kDevstatVersionName);
    if (!v) return v.error();
    if (*v != kDevstatVersion) {
      return base::Error::New(fmt::format(
          "sysctl {}: the kernel keeps device statistics in format {}, and this agent reads format {}",
          kDevstatVersionName, *v, kDevstatVersion));
    }
    // Set only after the format matched. Until then each reading asks for the version again;
    // afterwards it is not read.
    devstatOK_ = true;
  }
  if (auto err = read(kDevstatAll)) return err;
  ListResult res = decodeDevstat(buf_, r.Devices, deviceName_);
  if (res.err) return res.err;
  if (res.leftOut > 0) {
    r.Partial[GroupStorage] = base::Error::New(fmt::format(
        "sysctl {}: {} of the devices in the kernel's table could not be read (a record caught while "
        "the kernel was updating it, a malformed one, or one past the {} a reading holds)",
        kDevstatAll, res.leftOut, kMaxListed));
  }
  return {};
}

}  // namespace usage
