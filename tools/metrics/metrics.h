// The usage metrics tools over the recorder: host.metrics_now (the newest
// value of every series) and host.metrics_history (the points of chosen
// series over the last hour, day or month), and the usage block that
// host.capabilities carries. Every tool here only reads the recorder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <boost/json/object.hpp>

#include "host/usage/answers.h"
#include "host/usage/catalogue.h"
#include "host/usage/recorder.h"
#include "internal/base/error.h"
#include "internal/jsonio/describe.h"
#include "tools/core/deps.h"
#include "tools/core/reply.h"
#include "tools/core/typed.h"

namespace tools::metrics {

// Why the metrics tools refuse where the wiring built no usage recorder.
const base::Error& NoRecorder();

// The bounds of a history request.
inline constexpr int kMinPoints = 10;
inline constexpr int kMaxPoints = 2000;
inline constexpr int kDefaultPoints = 360;
inline constexpr size_t kMaxNames = usage::kMaxTracked;  // interfaces, and as many devices
inline constexpr size_t kMaxNameBytes = usage::kMaxTrackedName;

struct MetricsNowReply {
  Reporter Agent{};
  int64_t AtEpochMs = 0;  // the newest sample kept
  int IntervalSeconds = 0;
  std::vector<usage::Value> Values{};
  std::vector<usage::Missing> Unavailable{};
  std::vector<std::string> NetworkTotalOf{};  // left out when empty

  static constexpr auto json_fields() {
    using jsonio::F;
    using R = MetricsNowReply;
    return std::tuple{F("agent", &R::Agent),
                      F("at_epoch_ms", &R::AtEpochMs),
                      F("interval_seconds", &R::IntervalSeconds),
                      F("values", &R::Values),
                      F("unavailable", &R::Unavailable),
                      F("network_total_of", &R::NetworkTotalOf, jsonio::kSkipEmpty)};
  }
};

struct MetricsHistoryReply {
  Reporter Agent{};
  std::string Range{};
  int64_t FromEpochMs = 0;
  int64_t ToEpochMs = 0;
  int StepSeconds = 0;
  int MaxPoints = 0;  // the per-series limit used; below the asked one when many series are asked
  std::vector<usage::SeriesPoints> Series{};
  std::vector<usage::Missing> Unavailable{};

  static constexpr auto json_fields() {
    using jsonio::F;
    using R = MetricsHistoryReply;
    return std::tuple{F("agent", &R::Agent),
                      F("range", &R::Range),
                      F("from_epoch_ms", &R::FromEpochMs),
                      F("to_epoch_ms", &R::ToEpochMs),
                      F("step_seconds", &R::StepSeconds),
                      F("max_points", &R::MaxPoints),
                      F("series", &R::Series),
                      F("unavailable", &R::Unavailable)};
  }
};

// A host.metrics_history request whose arguments passed.
struct historyRequest {
  int tier = 0;
  std::vector<usage::Def> series{};  // in the order asked; empty: every series
  std::optional<std::vector<std::string>> interfaces{};
  std::optional<std::vector<std::string>> devices{};
  int maxPoints = kDefaultPoints;
};

// The arguments of host.metrics_history; an absent member and null read the
// same.
struct historyArgs {
  std::string Range{};
  std::vector<std::string> Series{};                     // empty: every series
  std::optional<std::vector<std::string>> Interfaces{};  // absent: every one tracked; []: the totals alone
  std::optional<std::vector<std::string>> Devices{};
  std::optional<int64_t> MaxPoints{};

  static constexpr auto json_fields() {
    using jsonio::F;
    using A = historyArgs;
    return std::tuple{F("range", &A::Range), F("series", &A::Series), F("interfaces", &A::Interfaces),
                      F("devices", &A::Devices), F("maxPoints", &A::MaxPoints)};
  }

  // The checked request, or the first refusal.
  base::Result<historyRequest> request() const;
};

// An absent list passes; else at most kMaxNames names of 1 to kMaxNameBytes
// bytes, each named once. key names the argument in the refusal.
base::Error checkNamed(std::string_view key, const std::optional<std::vector<std::string>>& names);

// Closes host.metrics_history's rendered input schema and bounds its lists.
void closeHistoryInput(boost::json::object& schema);

// One line per catalogue series: "\n  - name (unit): help".
std::string seriesHelp();

// The group's table: host.metrics_now, then host.metrics_history.
std::vector<Row> Rows(const deps& d);

struct UsageSeries {
  std::string Name{};
  std::string Unit{};
  std::string Description{};
  std::string Scope{};
  bool KeepsMax = false;
  bool Offered = false;
  std::string Reason{};

  static constexpr auto json_fields() {
    using jsonio::F;
    using S = UsageSeries;
    return std::tuple{F("name", &S::Name),    F("unit", &S::Unit),          F("description", &S::Description),
                      F("scope", &S::Scope),  F("keeps_max", &S::KeepsMax), F("offered", &S::Offered),
                      F("reason", &S::Reason)};
  }
};

struct UsageTier {
  std::string Range{};
  int64_t StepSeconds = 0;
  int64_t RetentionSeconds = 0;
  int Points = 0;
  bool Averaged = false;

  static constexpr auto json_fields() {
    using jsonio::F;
    using T = UsageTier;
    return std::tuple{F("range", &T::Range), F("step_seconds", &T::StepSeconds),
                      F("retention_seconds", &T::RetentionSeconds), F("points", &T::Points),
                      F("averaged", &T::Averaged)};
  }
};

// The usage block of host.capabilities.
struct UsageCapability {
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
  std::vector<UsageSeries> Series{};
  std::vector<UsageTier> Tiers{};

  static constexpr auto json_fields() {
    using jsonio::F;
    using C = UsageCapability;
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
UsageCapability usageCapability(const usage::Recorder* rec);

}  // namespace tools::metrics
