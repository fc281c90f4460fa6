// The usage source over the FreeBSD kernel: one reading of processor ticks,
// load, memory, the ZFS ARC, swap, and the counters of every network
// interface and storage device, each group read on its own so that a value a
// jail hides costs only its own series.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "host/usage/links.h"
#include "host/usage/reading.h"
#include "internal/base/error.h"
#include "internal/base/text.h"

namespace usage {

// How many names the interning table holds before it is dropped whole.
inline constexpr size_t kMaxNames = 1024;
// How many swap devices a reading walks.
inline constexpr int kMaxSwapDevices = 64;
// The device statistics format this agent reads.
inline constexpr uint64_t kDevstatVersion = 6;

// The text an operator needs after a failed read: whether the value is
// absent here or hidden from us.
std::string_view hint(const base::Error& err);

// The errors system readers answer with most often, made once: a reading
// that ends its swap walk on ENOENT at every sample allocates nothing for it.
base::Error sysErr(int err);

// How a device is named from its record in the device table: FreeBSD's
// name bytes with the unit number appended ("ada" and 0 give "ada0"), or
// the name bytes alone, where a stand-in's records hold the whole name its
// kernel gives (Linux's "vda" has no unit number, and must not gain one).
enum class DeviceNames { WithUnit, Whole };

class Kernel final : public Source {
 public:
  Kernel(Sysctl sysctl, std::shared_ptr<Links> links, DeviceNames devices = DeviceNames::WithUnit);
  Kernel(const Kernel&) = delete;
  Kernel& operator=(const Kernel&) = delete;

  // The kernel source is offered on every host; what cannot be read shows
  // per group at each reading.
  base::Error Available() override { return {}; }
  void Read(Reading& r) override;

  // Marks Shared on the interfaces just read: those whose traffic another
  // listed interface carries too. An error means the sharing could not be
  // worked out for this sample.
  base::Error share(std::vector<Interface>& list);

  // The stored string for a name (and unit number, appended when not
  // negative), made once and returned again at every later sample.
  const std::string& intern(std::string_view bytes, int64_t unit);
  size_t internedCount() const { return names_.size(); }

 private:
  base::Error read(std::string_view name, std::span<const int> extra = {});
  base::Result<uint64_t> number(std::string_view name);
  base::Result<uint64_t> pages();
  static base::Result<uint64_t> inBytes(std::string_view name, uint64_t pages, uint64_t pageSize);

  base::Error cpu(Reading& r);
  base::Error load(Reading& r);
  base::Error memory(Reading& r);
  base::Error swap(Reading& r);
  base::Error network(Reading& r);
  base::Error storage(Reading& r);

  base::Error shareVLANs(std::vector<Interface>& list);
  base::Error shareMembers(std::vector<Interface>& list);
  bool joinsOnlyVLANs(const std::vector<Interface>& list) const;
  void markMembers(std::vector<Interface>& list) const;

  Sysctl sysctl_;
  std::shared_ptr<Links> links_;
  std::vector<std::string> members_;
  uint64_t pageSize_ = 0;
  uint64_t physmem_ = 0;
  bool devstatOK_ = false;
  std::unordered_set<std::string, base::TextHash, std::equal_to<>> names_;
  int swapArg_ = 0;
  NameFn name_;
  NameFn deviceName_;
  std::string buf_;  // the value of the sysctl just read
};

std::shared_ptr<Kernel> NewKernel(Sysctl sysctl, std::shared_ptr<Links> links,
                                  DeviceNames devices = DeviceNames::WithUnit);

// This machine's source: the kernel over the raw sysctl reader and the
// socket links on FreeBSD; on Linux the same Kernel over a stand-in reader
// that builds FreeBSD's records from /proc and /sys.
std::shared_ptr<Source> Default();

}  // namespace usage
