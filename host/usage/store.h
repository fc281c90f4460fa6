// The usage history in memory: three fixed rings (the last hour at 10-second
// steps, the last day at minutes, the last 30 days at quarter-hours) for the
// host series, and the same three rings for each tracked interface and
// device and for the two totals. Finer points fold into coarser ones as whole
// steps complete. Everything is sized when made: storing a frame copies into
// slots that already exist and allocates only for a new instance.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "host/usage/catalogue.h"
#include "host/usage/frame.h"
#include "internal/base/error.h"
#include "internal/jsonio/describe.h"

namespace usage {

struct TierSpec {
  std::string Range;
  std::chrono::seconds Step;
  int Points;
  bool KeepsMax;

  std::chrono::seconds Retention() const { return Step * Points; }
};

inline constexpr int kTiers = 3;
inline constexpr int tierHour = 0;
inline constexpr int tierDay = 1;
inline constexpr int tierMonth = 2;

// hour (10 s × 360), day (60 s × 1,440, with maxima), month (900 s × 2,880,
// with maxima); the index is the tier's everywhere, the history file included.
const std::array<TierSpec, kTiers>& Tiers();
std::optional<int> TierOf(std::string_view range);

// How many named interfaces, and as many devices, have their own history.
inline constexpr int kMaxTracked = 32;
inline constexpr size_t kMaxTrackedName = 64;

// One point of a series.
struct Point {
  int64_t t = 0;  // ms since the epoch
  double v = 0;
  std::optional<double> max;

  static constexpr auto json_fields();
};

// What Store::Add did with a frame.
enum addResult : int {
  addStored = 0,
  addBehind = 1,     // not after the newest sample kept: left out
  addRestarted = 2,  // an hour of frames behind: the history was emptied and begun with it
};

class Store {
 public:
  Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  int Add(const Frame& f);
  // Empties the history; the frame count is kept.
  void Clear();

  // The time of the newest hour point.
  std::optional<int64_t> Latest() const;
  // The series' value in the newest hour slot; nothing when the instance is
  // not tracked, the hour is empty or the value is missing. The empty
  // instance of an interface or device series is its total.
  std::optional<double> LatestValue(const Def& d, std::string_view instance) const;
  // How many points the tier holds.
  int Len(int tier) const;
  // The series' points at or after start, cut to at most maxPoints by
  // averaging neighbours.
  std::vector<Point> Points(int tier, const Def& d, int64_t start, std::string_view instance,
                            int maxPoints) const;
  // The named devices (scope "device") or interfaces (any other scope)
  // tracked, sorted by bytes.
  std::vector<std::string> Instances(std::string_view scope) const;
  // Whether (kind, name) has a history here.
  bool Tracks(uint8_t kind, std::string_view name) const;

  // Appends the history file's bytes to buf (historyfile.cpp).
  void Encode(std::string& buf) const;

  uint64_t frames() const { return stamp_; }

 private:
  friend base::Result<std::unique_ptr<Store>> Decode(std::string_view data);

  struct tier {
    TierSpec spec;
    int64_t step = 0;  // ms
    int points = 0;
    std::vector<int64_t> ts;
    std::vector<double> host;
    std::vector<double> hmax;  // empty unless the tier keeps maxima
    int head = 0;
    int n = 0;

    int slot(int i) const { return (head + i) % points; }
    int64_t time(int i) const { return ts[slot(i)]; }
    int append(int64_t t);
    int since(int64_t x) const;
  };

  struct instance {
    uint8_t kind = kindInterface;
    std::string name;
    int64_t lastSeen = 0;
    uint64_t stamp = 0;
    std::array<std::vector<float>, kTiers> vals;
  };

  using instKey = std::pair<uint8_t, std::string>;
  struct keyLess {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      if (a.first != b.first) return a.first < b.first;
      return std::string_view(a.second) < std::string_view(b.second);
    }
  };

  struct column {
    const double* host = nullptr;
    const double* peaks = nullptr;
    const float* inst = nullptr;
    int width = 0;
    int index = 0;

    explicit operator bool() const { return host != nullptr || inst != nullptr; }
    double value(int slot) const {
      return host ? host[slot * width + index] : static_cast<double>(inst[slot * width + index]);
    }
    double peak(int slot) const { return peaks[slot * width + index]; }
  };

  instance* find(uint8_t kind, std::string_view name) const;
  instance* track(uint8_t kind, std::string_view name, int64_t at);
  instance* newInstance(uint8_t kind, std::string_view name);
  void drop(instance* in);
  void prune(int64_t at);
  bool rollUp(int from, int to, int64_t now);
  void fold(int from, int i, int j, int to, int64_t start);
  column columnOf(int t, const Def& d, std::string_view instance) const;

  std::array<tier, kTiers> tiers_;
  std::map<instKey, std::unique_ptr<instance>, keyLess> inst_;
  std::vector<instance*> order_;
  uint64_t stamp_ = 0;
  int behind_ = 0;
};

std::unique_ptr<Store> NewStore();

constexpr auto Point::json_fields() {
  return std::tuple{jsonio::F("t", &Point::t), jsonio::F("v", &Point::v),
                    jsonio::F("max", &Point::max, jsonio::kSkipEmpty)};
}

}  // namespace usage
