// FreeBSD's raw usage records written out: the Linux stand-in builds them
// from what Linux reports, so the same decoders run on both systems, and the
// benchmarks build large ones. Layouts of a 64-bit FreeBSD, little-endian.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "host/usage/reading.h"

namespace usage::records {

// kern.cp_time, five 64-bit counters.
std::string cpTime(const CPUTicks& t);
// vm.loadavg, the 64-bit form: three fixed-point loads and the scale.
std::string loadavg(const std::array<uint32_t, 3>& loads, uint64_t scale);
// An unsigned long (8 bytes) or an int (4 bytes).
std::string number64(uint64_t v);
std::string number32(uint32_t v);
// One vm.swap_info record, format 2, in pages.
std::string swapDevice(uint32_t blocks, uint32_t used);

// One interface message (RTM_IFINFO) of the interface list, with its link
// address record naming it.
struct IfRecord {
  std::string_view name;
  uint8_t type = 6;  // IFT_ETHER
  uint32_t flags = 0x1;
  uint16_t index = 0;
  std::array<uint64_t, 8> counters{};  // in the order of Interface::counters
};
void appendIfInfo(std::string& out, const IfRecord& r);

// The device statistics table: the generation count, then 288-byte records.
void devstatHeader(std::string& out, uint64_t generation);
struct DevRecord {
  std::string_view name;  // without the unit number
  uint32_t unit = 0;
  std::array<uint64_t, 4> counters{};  // in the order of Device::counters
  uint32_t type = 0;
};
void appendDevstat(std::string& out, const DevRecord& r);

}  // namespace usage::records
