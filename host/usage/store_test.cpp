#include "host/usage/store.h"

#include <map>

#include <gtest/gtest.h>

namespace usage {
namespace {

// 2026-01-05T12:00:00Z in milliseconds: a quarter-hour boundary.
constexpr int64_t kNoon = 1767614400000;
constexpr int64_t kSec = 1000;
constexpr int64_t kMin = 60 * kSec;
constexpr int64_t kHour = 60 * kMin;
constexpr int64_t kDay = 24 * kHour;

const Def& def(std::string_view name) {
  for (const auto& d : catalogue()) {
    if (d.Name == name) return d;
  }
  throw std::runtime_error("no series");
}

// A frame at `at` with every host value v and one row per named interface
// (all eight values v), plus the interface total.
Frame frame(int64_t at, double v, std::vector<std::string> ifs = {}) {
  Frame f;
  f.Reset(at);
  f.Host.fill(v);
  for (const auto& n : ifs) f.row(kindInterface, n).vals.fill(static_cast<float>(v));
  f.row(kindInterface, "").vals.fill(static_cast<float>(v));
  return f;
}

TEST(Store, FirstFrameAndFramesBehind) {
  auto s = NewStore();
  EXPECT_FALSE(s->Latest());
  EXPECT_EQ(s->Add(frame(-5, 1)), addStored);  // any time at all for the first
  EXPECT_EQ(s->Add(frame(kNoon, 1)), addStored);
  for (int i = 0; i < 200; ++i) ASSERT_EQ(s->Add(frame(kNoon, 2)), addBehind);
  // A later frame in between resets the count of frames behind.
  EXPECT_EQ(s->Add(frame(kNoon + 10 * kSec, 3, {"em0"})), addStored);
  for (int i = 0; i < 360; ++i) ASSERT_EQ(s->Add(frame(kNoon, 4)), addBehind) << i;
  EXPECT_EQ(s->Add(frame(kNoon - kDay, 5)), addRestarted);
  EXPECT_EQ(s->Len(tierHour), 1);
  EXPECT_EQ(*s->Latest(), kNoon - kDay);
  EXPECT_FALSE(s->Tracks(kindInterface, "em0"));  // instances go with the rest
  EXPECT_EQ(*s->LatestValue(def("cpu.busy"), ""), 5);
  EXPECT_EQ(s->Add(frame(kNoon - kDay, 5)), addBehind);  // counting starts again
}

TEST(Store, RollsUpAtMinuteAndQuarterHour) {
  auto s = NewStore();
  // cpu.busy is the second of the hour, cpu.user the same and a missing
  // value in the frame at 12:00:20.
  for (int64_t t = kNoon; t < kNoon + 15 * kMin; t += 10 * kSec) {
    Frame f = frame(t, static_cast<double>((t - kNoon) / kSec));
    if ((t - kNoon) % kMin == 20 * kSec) f.Host[1] = kMissing;
    f.Host[2] = kMissing;  // cpu.system never measured
    ASSERT_EQ(s->Add(f), addStored);
    if (t == kNoon + 50 * kSec) {
      EXPECT_EQ(s->Len(tierDay), 0);
    }
    if (t == kNoon + kMin) {
      EXPECT_EQ(s->Len(tierDay), 1);
    }
  }
  EXPECT_EQ(s->Len(tierDay), 14);  // 12:00 .. 12:13; 12:14 needs 12:15:00
  EXPECT_EQ(s->Len(tierMonth), 0);
  ASSERT_EQ(s->Add(frame(kNoon + 15 * kMin, 900)), addStored);
  EXPECT_EQ(s->Len(tierDay), 15);
  EXPECT_EQ(s->Len(tierMonth), 1);

  auto day = s->Points(tierDay, def("cpu.busy"), 0, "", 2000);
  ASSERT_EQ(day.size(), 15u);
  EXPECT_EQ(day[0].t, kNoon);
  EXPECT_EQ(day[0].v, 25);  // (0+10+20+30+40+50)/6
  EXPECT_EQ(day[0].max, 50);
  EXPECT_EQ(day[14].t, kNoon + 14 * kMin);
  auto user = s->Points(tierDay, def("cpu.user"), 0, "", 2000);
  EXPECT_EQ(user[0].v, 26);  // 20 left out: (0+10+30+40+50)/5
  EXPECT_TRUE(s->Points(tierDay, def("cpu.system"), 0, "", 2000).empty());

  auto month = s->Points(tierMonth, def("cpu.busy"), 0, "", 2000);
  ASSERT_EQ(month.size(), 1u);
  EXPECT_EQ(month[0].t, kNoon);
  EXPECT_EQ(month[0].v, 445);    // the mean of the fifteen day means (25 .. 865)
  EXPECT_EQ(month[0].max, 890);  // the highest day maximum, not the highest mean
  // Instances keep means only: the total's day point has no maximum.
  auto total = s->Points(tierDay, def("network.rx_bytes"), 0, "", 2000);
  ASSERT_EQ(total.size(), 15u);
  EXPECT_EQ(total[0].v, 25);
  EXPECT_FALSE(total[0].max);
  // The hour tier keeps no maxima.
  EXPECT_FALSE(s->Points(tierHour, def("cpu.busy"), 0, "", 2000)[0].max);
}

TEST(Store, DayPointOfMissingValues) {
  auto s = NewStore();
  for (int64_t t = kNoon; t <= kNoon + kMin; t += 10 * kSec) {
    Frame f = frame(t, 1);
    f.Host[5] = kMissing;  // cpu.idle never measured
    s->Add(f);
  }
  ASSERT_EQ(s->Len(tierDay), 1);
  EXPECT_TRUE(s->Points(tierDay, def("cpu.idle"), 0, "", 10).empty());
  EXPECT_EQ(s->Points(tierDay, def("cpu.busy"), 0, "", 10).size(), 1u);
}

TEST(Store, InstancesComeAndGo) {
  auto s = NewStore();
  s->Add(frame(kNoon, 1, {"em0", "em1"}));
  s->Add(frame(kNoon + 10 * kSec, 2, {"em0"}));
  EXPECT_EQ(*s->LatestValue(def("network.rx_bytes"), "em0"), 2);
  EXPECT_FALSE(s->LatestValue(def("network.rx_bytes"), "em1"));  // absent now: the marker
  auto em1 = s->Points(tierHour, def("network.rx_bytes"), 0, "em1", 10);
  ASSERT_EQ(em1.size(), 1u);
  EXPECT_EQ(em1[0].t, kNoon);
  EXPECT_TRUE(s->Points(tierHour, def("network.rx_bytes"), 0, "em9", 10).empty());
  EXPECT_FALSE(s->LatestValue(def("network.rx_bytes"), "em9"));
  EXPECT_EQ(s->Instances("interface"), (std::vector<std::string>{"em0", "em1"}));
  EXPECT_EQ(s->Instances("anything"), (std::vector<std::string>{"em0", "em1"}));
  EXPECT_TRUE(s->Instances("device").empty());

  // A name over 64 bytes is never tracked.
  s->Add(frame(kNoon + 20 * kSec, 3, {std::string(65, 'x'), std::string(64, 'y')}));
  EXPECT_FALSE(s->Tracks(kindInterface, std::string(65, 'x')));
  EXPECT_TRUE(s->Tracks(kindInterface, std::string(64, 'y')));
}

std::vector<std::string> ifNames(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back("if" + std::to_string(i));
  return out;
}

TEST(Store, ThirtyThirdInterface) {
  auto s = NewStore();
  s->Add(frame(kNoon, 1, ifNames(0, 32)));
  auto all = ifNames(0, 33);
  s->Add(frame(kNoon + 10 * kSec, 2, all));
  EXPECT_FALSE(s->Tracks(kindInterface, "if32"));  // the other 32 were all seen within the hour
  EXPECT_TRUE(s->Tracks(kindInterface, ""));       // totals are never counted

  // if0 is not seen again; an hour later it gives way to the newcomer.
  int64_t t = kNoon + 20 * kSec;
  for (; t <= kNoon + 10 * kSec + kHour; t += 10 * kMin) s->Add(frame(t, 3, ifNames(1, 32)));
  s->Add(frame(t, 4, ifNames(1, 33)));
  EXPECT_FALSE(s->Tracks(kindInterface, "if0"));
  EXPECT_TRUE(s->Tracks(kindInterface, "if32"));
  auto pts = s->Points(tierHour, def("network.rx_bytes"), 0, "if32", 2000);
  ASSERT_EQ(pts.size(), 1u);  // every earlier slot is missing
  EXPECT_EQ(pts[0].t, t);
}

TEST(Store, PrunesAfterThirtyDays) {
  auto s = NewStore();
  s->Add(frame(kNoon, 1, {"old", "stay"}));
  s->Add(frame(kNoon + 10 * kSec, 1, {"stay"}));
  const int64_t later = kNoon + 30 * kDay + kHour;
  s->Add(frame(later, 1, {"stay"}));
  EXPECT_EQ(s->Len(tierMonth), 1);  // the month point that triggers the pruning
  EXPECT_FALSE(s->Tracks(kindInterface, "old"));
  EXPECT_TRUE(s->Tracks(kindInterface, "stay"));
  EXPECT_TRUE(s->Tracks(kindInterface, ""));
}

TEST(Store, PointsCutToMaxPoints) {
  auto s = NewStore();
  for (int i = 0; i < 400; ++i) s->Add(frame(kNoon + i * 10 * kSec, i));
  ASSERT_EQ(s->Len(tierHour), 360);
  const Def& busy = def("cpu.busy");
  EXPECT_TRUE(s->Points(tierHour, busy, 0, "", 0).empty());
  EXPECT_TRUE(s->Points(tierHour, busy, 0, "", -1).empty());
  EXPECT_EQ(s->Points(tierHour, busy, 0, "", 360).size(), 360u);
  auto since = s->Points(tierHour, busy, kNoon + 390 * 10 * kSec, "", 360);
  ASSERT_EQ(since.size(), 10u);
  EXPECT_EQ(since[0].v, 390);

  auto cut = s->Points(tierHour, busy, 0, "", 100);
  ASSERT_LE(cut.size(), 100u);
  const int64_t first = kNoon + 40 * 10 * kSec, last = kNoon + 399 * 10 * kSec;
  const int64_t width = (last - first) / 100 + 1;
  std::map<int64_t, std::pair<int64_t, std::vector<double>>> buckets;  // key -> first time, values
  for (int i = 40; i < 400; ++i) {
    const int64_t t = kNoon + i * 10 * kSec;
    auto& b = buckets[(t - first) / width];
    if (b.second.empty()) b.first = t;
    b.second.push_back(i);
  }
  ASSERT_EQ(cut.size(), buckets.size());
  size_t k = 0;
  for (const auto& [key, b] : buckets) {
    double sum = 0;
    for (double v : b.second) sum += v;
    EXPECT_EQ(cut[k].t, b.first) << k;
    EXPECT_DOUBLE_EQ(cut[k].v, sum / b.second.size()) << k;
    ++k;
  }
}

TEST(Tiers, Table) {
  ASSERT_EQ(Tiers().size(), 3u);
  EXPECT_EQ(Tiers()[0].Retention(), std::chrono::seconds(3600));
  EXPECT_EQ(Tiers()[1].Retention(), std::chrono::seconds(86400));
  EXPECT_EQ(Tiers()[2].Retention(), std::chrono::seconds(2592000));
  EXPECT_EQ(TierOf("day"), 1);
  EXPECT_FALSE(TierOf("Day"));
}

}  // namespace
}  // namespace usage
