// What the recorder answers the metrics tools and host.capabilities: live
// values, history points, which series are offered, and for every value that
// is missing the series, scope, instance and an English reason. A missing
// value is never published as zero.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "host/usage/catalogue.h"
#include "host/usage/store.h"
#include "internal/jsonio/describe.h"

namespace usage {

// One live value. Scope "host" (instance "") for a host series, "total"
// (instance "") for the total of an interface or device series, "interface"
// or "device" with the instance's name for one of them.
struct Value {
  std::string series;
  std::string unit;
  std::string scope;
  std::string instance;
  double value = 0;

  static constexpr auto json_fields() {
    return std::tuple{jsonio::F("series", &Value::series), jsonio::F("unit", &Value::unit),
                      jsonio::F("scope", &Value::scope), jsonio::F("instance", &Value::instance),
                      jsonio::F("value", &Value::value)};
  }
};

// One series without a value, and why.
struct Missing {
  std::string series;
  std::string scope;
  std::string instance;
  std::string reason;

  static constexpr auto json_fields() {
    return std::tuple{jsonio::F("series", &Missing::series), jsonio::F("scope", &Missing::scope),
                      jsonio::F("instance", &Missing::instance), jsonio::F("reason", &Missing::reason)};
  }
};

// One series' history.
struct SeriesPoints {
  std::string series;
  std::string unit;
  std::string scope;
  std::string instance;
  std::vector<Point> points;

  static constexpr auto json_fields() {
    return std::tuple{jsonio::F("series", &SeriesPoints::series), jsonio::F("unit", &SeriesPoints::unit),
                      jsonio::F("scope", &SeriesPoints::scope),
                      jsonio::F("instance", &SeriesPoints::instance),
                      jsonio::F("points", &SeriesPoints::points)};
  }
};

// Whether this host offers a series, and why not.
struct Offer {
  usage::Def Def;
  bool Offered = false;
  std::string Reason;
};

struct NowResult {
  int64_t At = 0;  // the newest sample kept, ms
  std::vector<Value> Values;
  std::vector<usage::Missing> Missing;
  // The interfaces the network total is the sum of; absent when the total
  // has no value.
  std::optional<std::vector<std::string>> Counted;
};

struct HistoryResult {
  int64_t From = 0;
  int64_t To = 0;
  int StepSeconds = 0;
  int MaxPoints = 0;  // the per-series limit used
  std::vector<SeriesPoints> Series;
  std::vector<usage::Missing> Missing;
};

// The points of one answer are bounded near this many.
inline constexpr int kMaxAnswerPoints = 100000;
inline constexpr int kMinSeriesPoints = 10;

}  // namespace usage
