// One reading of the host's usage counters, and the interface of whatever
// takes it. A reading is filled in place and reused: the recorder keeps two
// and alternates them, so the interface and device lists keep their storage
// from one sample to the next.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/usage/catalogue.h"
#include "internal/base/error.h"

namespace usage {

// Processor ticks since boot, all processors together, in the order of the
// kernel's tick array.
struct CPUTicks {
  uint64_t User = 0;
  uint64_t Nice = 0;
  uint64_t System = 0;
  uint64_t Interrupt = 0;
  uint64_t Idle = 0;
};

struct Interface {
  std::string Name;
  uint8_t Type = 0;  // the kernel's interface type number
  bool Loopback = false;
  // Its traffic is counted again on another listed interface, so the
  // network total leaves it out.
  bool Shared = false;
  uint64_t RxBytes = 0, TxBytes = 0, RxPackets = 0, TxPackets = 0;
  uint64_t RxErrors = 0, TxErrors = 0, RxDrops = 0, TxDrops = 0;

  // The eight counters in the order of the interface series.
  std::array<uint64_t, kInterfaceSeries> counters() const {
    return {RxBytes, TxBytes, RxPackets, TxPackets, RxErrors, TxErrors, RxDrops, TxDrops};
  }
  // Whether it belongs in the network total.
  bool counted() const { return !Loopback && !Shared; }
};

struct Device {
  std::string Name;
  uint64_t ReadBytes = 0, WriteBytes = 0, ReadOps = 0, WriteOps = 0;

  std::array<uint64_t, kDeviceSeries> counters() const { return {ReadBytes, WriteBytes, ReadOps, WriteOps}; }
};

struct Reading {
  CPUTicks CPU;
  std::array<double, 3> Load{};
  uint64_t MemTotal = 0;
  uint64_t MemActive = 0;
  uint64_t MemWired = 0;
  uint64_t MemInactive = 0;
  uint64_t MemLaundry = 0;
  uint64_t MemFree = 0;
  uint64_t ARC = 0;
  uint64_t SwapUsed = 0;
  uint64_t SwapTotal = 0;
  std::vector<Interface> Interfaces;
  std::vector<Device> Devices;
  // The group could not be read; its fields mean nothing in this reading.
  std::array<base::Error, kGroups> Errs;
  // The group was read, but not completely.
  std::array<base::Error, kGroups> Partial;
};

// Where readings come from.
class Source {
 public:
  virtual ~Source() = default;
  // Why this source cannot be used on this machine; the absent error when it can.
  virtual base::Error Available() = 0;
  // Fills r in place. Failures are recorded in r, never returned.
  virtual void Read(Reading& r) = 0;
};

// The kernel reader a source is built on: the raw bytes of a sysctl, the
// extra integers appended to the numeric identifier its name resolves to.
// The value is written into out (its storage reused); errors carry the
// system error number.
using Sysctl =
    std::function<base::Error(std::string_view name, std::span<const int> extra, std::string& out)>;

// The naming operation the decoders are handed: the name bytes and a unit
// number (negative for none) give the stored string to use. The reference
// stays good until the next call.
using NameFn = std::function<const std::string&(std::string_view bytes, int64_t unit)>;

}  // namespace usage
