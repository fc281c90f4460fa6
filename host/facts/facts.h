// What the host is and which filesystems it has mounted, as host.info and
// host.storage answer them. The answers are plain records; where they come
// from is the Source behind them (kernel.h for the machine's own kernel).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/timefmt.h"
#include "internal/jsonio/describe.h"

namespace hostfacts {

struct OS {
  std::string Name;            // uname system name
  std::string Release;         // kern.osrelease
  uint32_t ReleaseNumber = 0;  // kern.osreldate
  std::string Version;         // uname version, white space collapsed
  std::string Machine;         // uname machine
  std::string MachineArch;     // hw.machine_arch

  bool operator==(const OS&) const = default;

  static constexpr auto json_fields() {
    using jsonio::F;
    return std::tuple{
        F("name", &OS::Name),       F("release", &OS::Release), F("release_number", &OS::ReleaseNumber),
        F("version", &OS::Version), F("machine", &OS::Machine), F("machine_arch", &OS::MachineArch)};
  }
};

struct Boot {
  base::Time BootTime;        // kern.boottime, UTC
  int64_t UptimeSeconds = 0;  // whole seconds of the uptime clock

  bool operator==(const Boot&) const = default;

  static constexpr auto json_fields() {
    using jsonio::F;
    return std::tuple{F("boot_time", &Boot::BootTime), F("uptime_seconds", &Boot::UptimeSeconds)};
  }
};

struct LoadAverage {
  double One = 0;
  double Five = 0;
  double Fifteen = 0;

  bool operator==(const LoadAverage&) const = default;

  static constexpr auto json_fields() {
    using jsonio::F;
    return std::tuple{F("one", &LoadAverage::One), F("five", &LoadAverage::Five),
                      F("fifteen", &LoadAverage::Fifteen)};
  }
};

struct CPU {
  uint32_t Count = 0;  // hw.ncpu
  std::string Model;   // hw.model

  bool operator==(const CPU&) const = default;

  static constexpr auto json_fields() {
    using jsonio::F;
    return std::tuple{F("count", &CPU::Count), F("model", &CPU::Model)};
  }
};

struct Memory {
  uint64_t PhysicalBytes = 0;  // hw.physmem

  bool operator==(const Memory&) const = default;

  static constexpr auto json_fields() {
    using jsonio::F;
    return std::tuple{F("physical_bytes", &Memory::PhysicalBytes)};
  }
};

// The account this agent runs as.
struct Account {
  int64_t UID = 0;
  int64_t EUID = 0;
  std::string Name;  // of the effective uid; "uid N" when it has no entry

  bool operator==(const Account&) const = default;

  static constexpr auto json_fields() {
    using jsonio::F;
    return std::tuple{F("uid", &Account::UID), F("euid", &Account::EUID), F("name", &Account::Name)};
  }
};

struct Info {
  std::string Hostname;
  std::string HostUUID;
  hostfacts::OS OS;
  hostfacts::Boot Boot;
  LoadAverage Load;
  hostfacts::CPU CPU;
  hostfacts::Memory Memory;
  Account AgentAccount;

  bool operator==(const Info&) const = default;

  static constexpr auto json_fields() {
    using jsonio::F;
    using I = hostfacts::Info;
    return std::tuple{F("hostname", &I::Hostname),
                      F("host_uuid", &I::HostUUID),
                      F("os", &I::OS),
                      F("boot", &I::Boot),
                      F("load", &I::Load),
                      F("cpu", &I::CPU),
                      F("memory", &I::Memory),
                      F("agent_account", &I::AgentAccount)};
  }
};

// One mount, with its figures in bytes.
struct Filesystem {
  std::string Mountpoint;
  std::string Source;
  std::string Type;
  uint64_t TotalBytes = 0;
  uint64_t FreeBytes = 0;       // includes the reserve
  uint64_t AvailableBytes = 0;  // what an ordinary writer can use
  bool ReadOnly = false;
  bool Local = false;
  bool Fresh = false;        // read for this answer, not the kernel's cached figures
  std::string RefreshError;  // why a local mount was not read afresh

  static constexpr auto json_fields() {
    using jsonio::F;
    using L = Filesystem;
    return std::tuple{F("mountpoint", &L::Mountpoint),
                      F("source", &L::Source),
                      F("type", &L::Type),
                      F("total_bytes", &L::TotalBytes),
                      F("free_bytes", &L::FreeBytes),
                      F("available_bytes", &L::AvailableBytes),
                      F("read_only", &L::ReadOnly),
                      F("local", &L::Local),
                      F("fresh", &L::Fresh),
                      F("refresh_error", &L::RefreshError, jsonio::kSkipEmpty)};
  }
};

// Where the facts come from. There is no availability check: the facts tools
// are always offered, and a source that cannot answer says why per call.
class Source {
 public:
  virtual ~Source() = default;
  virtual base::Result<std::vector<Filesystem>> Filesystems() = 0;
  virtual base::Result<hostfacts::Info> Info() = 0;
};

// Stands in for a facts adapter that could not be built; every answer is
// the reason.
class Unavailable final : public Source {
 public:
  explicit Unavailable(std::string reason) : Reason(std::move(reason)) {}

  base::Result<std::vector<Filesystem>> Filesystems() override { return base::Error::New(Reason); }
  base::Result<hostfacts::Info> Info() override { return base::Error::New(Reason); }

  std::string Reason;
};

}  // namespace hostfacts
