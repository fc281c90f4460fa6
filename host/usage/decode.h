// Decoders of the FreeBSD kernel's raw usage records, in the layouts of a
// 64-bit FreeBSD (three of them also in their shorter, older sizes). They
// are plain functions over bytes so that every rule can be checked against
// recorded bytes on any machine.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "host/usage/reading.h"
#include "internal/base/error.h"

namespace usage {

// At most this many interfaces and devices are kept from one reading.
inline constexpr size_t kMaxListed = 1024;

// kern.cp_time: five counters of 64 bits (40 bytes) or 32 bits (20 bytes).
// Another size sets every tick to 0 and fails.
base::Error decodeCPTime(std::string_view raw, CPUTicks& out);

// vm.loadavg: three fixed-point loads and their scale (24 or 16 bytes). A
// failure sets the loads to 0.
base::Error decodeLoadavg(std::string_view raw, std::array<double, 3>& out);

// One swap device's record from vm.swap_info: its size and use in pages.
struct SwapPages {
  uint64_t blocks = 0;
  uint64_t used = 0;
};
base::Result<SwapPages> decodeSwapDevice(std::string_view raw);

// A number of either width.
base::Result<uint64_t> decodeUnsigned(std::string_view raw);

// What a list decoder kept back: how many records were left out (malformed,
// caught mid-update, or past kMaxListed), and the error that stopped it. On
// an error the entries appended so far stay in the list.
struct ListResult {
  size_t leftOut = 0;
  base::Error err;
};

// The routing socket's interface list (net.routetable, NET_RT_IFLIST):
// appends one Interface per interface message.
ListResult decodeIfList(std::string_view raw, std::vector<Interface>& list, const NameFn& name);

// The device statistics table (kern.devstat.all, format 6): appends one
// Device per record.
ListResult decodeDevstat(std::string_view raw, std::vector<Device>& list, const NameFn& name);

}  // namespace usage
