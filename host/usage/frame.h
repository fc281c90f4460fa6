// One sample's values as the store takes them: the 18 host values and one
// row per interface and device (and per kind's total), each value a rate or
// a share worked out by the recorder, or the missing-value marker.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/usage/catalogue.h"

namespace usage {

// Why a value worked out between two samples is missing.
enum cause : uint8_t {
  causeNone = 0,
  causeFirstSample = 1,
  causeGapOld = 2,
  causeGapClose = 3,
  causeFirstReading = 4,
  causeNewInstance = 5,
  causeReset = 6,
  causeCPUStill = 7,
};

// The English reason of a cause; 0 and unknown codes read "no value yet".
std::string_view causeText(uint8_t c);

struct frameRow {
  uint8_t kind = kindInterface;
  std::string name;                            // empty for the kind's total
  std::array<float, kInterfaceSeries> vals{};  // a device row uses the first four
  uint8_t why = causeNone;
};

class Frame {
 public:
  int64_t At = 0;  // wall-clock milliseconds since the epoch
  std::array<double, kHostSeries> Host{};

  // Starts a new frame at `at` with every host value missing and no rows.
  // The rows keep their storage, names included.
  void Reset(int64_t at);
  // Appends a row of that kind and name with every value missing.
  frameRow& row(uint8_t kind, std::string_view name);

  std::span<const frameRow> Rows() const { return {rows_.data(), used_}; }
  std::span<frameRow> Rows() { return {rows_.data(), used_}; }

 private:
  std::vector<frameRow> rows_;
  size_t used_ = 0;
};

}  // namespace usage
