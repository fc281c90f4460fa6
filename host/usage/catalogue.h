// The usage series: the fixed catalogue of the 30 series the metrics tools
// speak of, the marker of a value that was not measured, and the words a
// duration is written in. Every usage structure and the history file are
// indexed in the catalogue's order, so the order below is part of the file
// format and never changes.
#pragma once

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/usage/bytes.h"

namespace usage {

// Which kernel reading a series comes from; indexes the per-group errors of
// a reading and the per-group reasons of the recorder.
enum Group : int {
  GroupCPU = 0,
  GroupLoad = 1,
  GroupMemory = 2,
  GroupARC = 3,
  GroupSwap = 4,
  GroupNetwork = 5,
  GroupStorage = 6,
};
inline constexpr int kGroups = 7;

// What one value of a series belongs to.
inline constexpr uint8_t kindHost = 0;
inline constexpr uint8_t kindInterface = 1;
inline constexpr uint8_t kindDevice = 2;

inline constexpr int kHostSeries = 18;
inline constexpr int kInterfaceSeries = 8;
inline constexpr int kDeviceSeries = 4;
inline constexpr int kSeries = kHostSeries + kInterfaceSeries + kDeviceSeries;

// One series.
struct Def {
  std::string Name;
  std::string Unit;
  std::string Help;
  usage::Group Group = GroupCPU;
  bool KeepsMax = false;
  uint8_t kind = kindHost;
  int index = 0;

  // "interface", "device" or "host": the scope of every reply naming it.
  std::string_view Scope() const;
};

// The whole table, in catalogue order.
const std::vector<Def>& catalogue();

// The record named exactly name, or nothing.
std::optional<Def> Lookup(std::string_view name);

// The 30 names in catalogue order, a new list each call.
std::vector<std::string> Names();

// How many series a kind has: the width of one row of its values.
int widthOf(uint8_t kind);

// The value of a slot where nothing was measured: a quiet NaN with a
// payload of 1, so a dump of the history tells it from a NaN that came out
// of arithmetic. Readers test with IsMissing, never by comparison: any NaN
// counts as missing.
inline constexpr uint64_t kMissingBits = 0x7FF8000000000001ULL;
inline const double kMissing = le::sameBits<double>(kMissingBits);
inline bool IsMissing(double v) { return std::isnan(v); }
inline bool IsMissing(float v) { return std::isnan(v); }

// A duration in words for descriptions and reasons: "10 seconds", "minute",
// "15 minutes", "hour", "day", "30 days"; a duration that is not a whole
// number of seconds (or not positive) in its short form ("1.5s", "0s").
std::string Spell(std::chrono::nanoseconds d);

}  // namespace usage
