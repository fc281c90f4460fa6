// What the usage recorder offers, as host.capabilities carries it and the
// metrics tools enforce it: the bounds of a history request, the series this
// host offers, the history tiers, and whether the history is saved. Both the
// control tools (which report it) and the metrics tools (which enforce it)
// read it from here.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "host/usage/recorder.h"
#include "internal/base/error.h"
#include "internal/jsonio/describe.h"

namespace usage {

// Why usage answers are refused where the wiring built no recorder.
const base::Error& NoRecorder();

// The bounds of a history request's points per series.
inline constexpr int kMinPoints = 10;
inline constexpr int kMaxPoints = 2000;
inline constexpr int kDefaultPoints = 360;

struct SeriesEntry {
  std::string Name{};
  std::string Unit{};
  std::string Description{};
  std::string Scope{};
  bool KeepsMax = false;
  bool Offered = false;
  std::string Reason{};

  static constexpr auto json_fields() {
    using jsonio::F;
    using S = SeriesEntry;
    return std::tuple{F("name", &S::Name),    F("unit", &S::Unit),          F("description", &S::Description),
                      F("scope", &S::Scope),  F("keeps_max", &S::KeepsMax), F("offered", &S::Offered),
                      F("reason", &S::Reason)};
  }
};

struct TierEntry {
  std::string Range{};
  int64_t StepSeconds = 0;
  int64_t RetentionSeconds = 0;
  int Points = 0;
  bool Averaged = false;

  static constexpr auto json_fields() {
    using jsonio::F;
    using T = TierEntry;
    return std::tuple{F("range", &T::Range), F("step_seconds", &T::StepSeconds),
                      F("retention_seconds", &T::RetentionSeconds), F("points", &T::Points),
                      F("averaged", &T::Averaged)};
  }
};

// The usage block of host.capabilities.
struct Capability {
  int SampleIntervalSeconds = 0;
  std::string SavedTo{};  // only while saving is on and the last save did not fail
  int SaveIntervalSeconds = 0;
  bool SavingDisabled = false;
  std::string SavingDisabledReason{};
  std::string SaveError{};
  int MaxInterfaces = 0;
  int MaxDevices = 0;
  int MinPoints = 0;
  int MaxPoints = 0;
  int DefaultPoints = 0;
  std::vector<SeriesEntry> Series{};
  std::vector<TierEntry> Tiers{};

  static constexpr auto json_fields() {
    using jsonio::F;
    using C = Capability;
    return std::tuple{F("sample_interval_seconds", &C::SampleIntervalSeconds),
                      F("saved_to", &C::SavedTo),
                      F("save_interval_seconds", &C::SaveIntervalSeconds),
                      F("saving_disabled", &C::SavingDisabled),
                      F("saving_disabled_reason", &C::SavingDisabledReason),
                      F("save_error", &C::SaveError),
                      F("max_interfaces", &C::MaxInterfaces),
                      F("max_devices", &C::MaxDevices),
                      F("min_points", &C::MinPoints),
                      F("max_points", &C::MaxPoints),
                      F("default_points", &C::DefaultPoints),
                      F("series", &C::Series),
                      F("tiers", &C::Tiers)};
  }
};

// The usage block for the running recorder. Never fails: a recorder that
// does not save says why, and a missing one (no recorder was built) offers
// no series and says so.
Capability CapabilityOf(const Recorder* rec);

}  // namespace usage
