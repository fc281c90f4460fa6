// The recorder's read side: targets, limits and the reason of every missing
// value.
#include <gtest/gtest.h>

#include "host/usage/recorder.h"
#include "host/usage/testing/recorder.h"

namespace usage {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::FakeSource;
using testing::LogLines;

// The source, the clock and the log are declared before the recorder because its initializer uses
// them, and they are destroyed after it.
struct Rig {
  std::shared_ptr<FakeSource> src = testing::healthySource();
  FakeClock clock;
  LogLines log;
  std::unique_ptr<Recorder> rec = New(src, clock.fn(), "", log.fn());

  // The clock and the source move before the sample is taken, so each step is a sample 10 seconds
  // after the last one.
  void step(uint64_t n = 100) {
    clock.advance(10s);
    src->advance(n);
    rec->Sample();
  }
  // An empty series list reaches History as it is and asks for the whole catalogue. Each name must
  // be in the catalogue, since the lookup is dereferenced unchecked. A refusal fails the test but
  // returns an empty result, so the checks after it still run.
  HistoryResult history(int tier, std::vector<std::string> series,
                        std::optional<std::vector<std::string>> ifs = std::nullopt,
                        std::optional<std::vector<std::string>> devs = std::nullopt, int maxPoints = 360) {
    std::vector<Def> defs;
    for (const auto& s : series) defs.push_back(*Lookup(s));
    auto h = rec->History(tier, defs, ifs, devs, maxPoints);
    EXPECT_TRUE(h) << h.error().Text();
    return h ? *h : HistoryResult{};
  }
};

// An empty instance finds a host series or a total. A series that has a value gives a marker text,
// so a wrong expectation shows up as a plain mismatch.
std::string reasonOf(const std::vector<Missing>& ms, std::string_view series, std::string_view instance) {
  for (const auto& m : ms) {
    if (m.series == series && m.instance == instance) return m.reason;
  }
  return "(not missing)";
}

// bge0 is added after em0 and lo0 are already there but is listed before them: the total comes
// first, then the instances by name.
TEST(Answers, NowScopesAndOrder) {
  Rig r;
  r.src->iface("bge0");
  r.rec->Sample();
  r.step();
  auto n = r.rec->Now();
  ASSERT_TRUE(n);
  std::vector<std::string> rx;
  for (const auto& v : n->Values) {
    if (v.series == "cpu.busy") {
      EXPECT_EQ(v.scope, "host");
      EXPECT_EQ(v.instance, "");
      EXPECT_EQ(v.unit, "percent");
    }
    if (v.series == "network.rx_bytes") rx.push_back(v.scope + ":" + v.instance);
  }
  EXPECT_EQ(rx, (std::vector<std::string>{"total:", "interface:bge0", "interface:em0", "interface:lo0"}));
  EXPECT_EQ(n->Values.front().series, "cpu.busy");
  EXPECT_EQ(n->Values.back().series, "storage.write_ops");
}

TEST(Answers, HistoryLimits) {
  Rig r;
  for (int i = 0; i < 32; ++i) {
    r.src->iface("if" + std::to_string(i));
    r.src->device("da" + std::to_string(i));
  }
  // Taken away before the first sample, so that these use up none of the 32 tracked places.
  r.src->drop("em0");
  r.src->drop("lo0");
  r.src->state.Devices.erase(r.src->state.Devices.begin());  // ada0
  r.rec->Sample();
  r.step();
  HistoryResult all = r.history(tierHour, {});
  // The 30 series are 18 for the host and 12 with instances, each of those having a total and 32
  // instances: 18 + 12 * 33 = 414. The share of each is then 100000 / 414 = 241, below the 360
  // asked for.
  EXPECT_EQ(all.Series.size() + all.Missing.size(), 414u);
  EXPECT_EQ(all.MaxPoints, 241);
  EXPECT_EQ(all.StepSeconds, 10);
  EXPECT_EQ(all.To - all.From, 3600000);
  EXPECT_EQ(all.To, r.clock.now().wall.UnixMilli());
  // One host series is a single target with a share of 100000, so the 2000 asked for stands.
  EXPECT_EQ(r.history(tierHour, {"load.1"}, {}, {}, 2000).MaxPoints, 2000);
  EXPECT_EQ(r.history(tierHour, {}, std::nullopt, std::nullopt, 5).MaxPoints, 10);
  HistoryResult month = r.history(tierMonth, {"cpu.busy"});
  EXPECT_EQ(month.StepSeconds, 900);
  EXPECT_EQ(month.To - month.From, 2592000000);
}

// Covers the answers for names given by the caller: one that is tracked, one never seen, and two
// seen but beyond the limit, of which only one is part of the total.
TEST(Answers, NamedAndUntrackedInstances) {
  Rig r;
  for (int i = 0; i < 31; ++i) r.src->iface("if" + std::to_string(i));
  r.src->iface("extra");      // the 34th interface, counted
  r.src->iface("lo9", true);  // and the 35th, not counted
  r.rec->Sample();
  r.step();
  // em0, lo0 and if0..if29 fill the 32 kept; if30, extra and lo9 are beyond.
  HistoryResult h =
      r.history(tierHour, {"network.rx_bytes"}, std::vector<std::string>{"em0", "ghost", "extra", "lo9"});
  // The total is answered even though only instances were named.
  ASSERT_EQ(h.Series.size(), 2u);  // the total and em0
  EXPECT_EQ(h.Series[0].scope, "total");
  EXPECT_EQ(h.Series[1].instance, "em0");
  EXPECT_EQ(
      reasonOf(h.Missing, "network.rx_bytes", "ghost"),
      "never seen: no interface of that name has been on the host while the agent has kept its history");
  EXPECT_EQ(
      reasonOf(h.Missing, "network.rx_bytes", "extra"),
      "not tracked: this interface is one beyond the 32 whose own history is kept; it still counts towards "
      "the total");
  EXPECT_EQ(
      reasonOf(h.Missing, "network.rx_bytes", "lo9"),
      "not tracked: this interface is one beyond the 32 whose own history is kept; it is not part of the "
      "total either, which leaves out loopback interfaces and those whose traffic is counted again on "
      "another");
  // The totals alone.
  h = r.history(tierHour, {"network.rx_bytes", "storage.read_ops"}, std::vector<std::string>{},
                std::vector<std::string>{});
  // Empty lists, unlike absent ones, ask for no instance, which leaves one total for each of the
  // two series.
  ASSERT_EQ(h.Series.size(), 2u);
  EXPECT_EQ(h.Series[0].instance, "");
  EXPECT_EQ(h.Series[1].scope, "total");
}

// Two samples 10 seconds apart fill the hour tier but are too short for a point of a minute or of
// 15 minutes.
TEST(Answers, CoarserTiersBeforeTheirFirstPoint) {
  Rig r;
  r.src->state.Errs[GroupSwap] = base::Error::New("sysctl vm.swap_info.0: hidden");
  r.rec->Sample();
  r.step();
  const std::string minute =
      "nothing in this range yet: it has one point every minute, and the first is made when that long has "
      "been sampled";
  HistoryResult day = r.history(tierDay, {});
  EXPECT_TRUE(day.Series.empty());
  EXPECT_EQ(reasonOf(day.Missing, "cpu.busy", ""), minute);
  EXPECT_EQ(reasonOf(day.Missing, "network.rx_bytes", ""), minute);
  EXPECT_EQ(reasonOf(day.Missing, "network.rx_bytes", "em0"), minute);
  // The error of the group is reported instead of the empty tier, because waiting would not bring
  // a point.
  EXPECT_EQ(reasonOf(day.Missing, "swap.used", ""), "sysctl vm.swap_info.0: hidden");
  HistoryResult month = r.history(tierMonth, {"load.5"});
  EXPECT_EQ(reasonOf(month.Missing, "load.5", ""),
            "nothing in this range yet: it has one point every 15 minutes, and the first is made when that "
            "long has been sampled");
}

// The day tier must have a point before em7 appears; otherwise the answer would be that the range
// is still empty, not that the interface is new.
TEST(Answers, GoneAndNew) {
  Rig r;
  r.rec->Sample();
  for (int i = 0; i < 6; ++i) r.step();  // 60 seconds: a day point is made
  r.src->iface("em7");
  r.step();
  r.step();
  HistoryResult day = r.history(tierDay, {"network.tx_bytes"});
  EXPECT_EQ(
      reasonOf(day.Missing, "network.tx_bytes", "em7"),
      "new: this interface has not been sampled for long enough to have a point in this range, which has "
      "one every minute; its first is made when that long has been sampled");
  r.src->drop("em7");
  r.step();
  auto n = r.rec->Now();
  ASSERT_TRUE(n);
  EXPECT_EQ(reasonOf(n->Missing, "network.tx_bytes", "em7"),
            "gone: no interface of that name was on the host at the newest sample");
  // The hour tier still holds its points.
  HistoryResult hour = r.history(tierHour, {"network.tx_bytes"}, std::vector<std::string>{"em7"});
  // The total and em7: points already kept outlive the interface, so History still answers where
  // Now reports it gone.
  EXPECT_EQ(hour.Series.size(), 2u);
}

}  // namespace
}  // namespace usage
