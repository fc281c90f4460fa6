/*
 * Pins the series table, the missing marker and the duration wording to literal values. The order
 * tests matter most, since stored data is indexed by position: a row moved or inserted shows up as
 * a changed index, name or count. Lookup and Spell run from case tables, while the order and the
 * marker have tests of their own.
 */
#include "host/usage/catalogue.h"

#include <gtest/gtest.h>

namespace usage {
namespace {

// The fields after found are compared only for names that exist, so a case for an unknown name
// gives just the first two.
struct LookupCase {
  std::string name;
  bool found = false;
  Group group = GroupCPU;
  uint8_t kind = kindHost;
  int index = 0;
  bool keepsMax = false;
  std::string_view scope = {};
};

class LookupTest : public testing::TestWithParam<LookupCase> {};

TEST_P(LookupTest, FindsExactNamesOnly) {
  const auto& c = GetParam();
  auto d = Lookup(c.name);
  ASSERT_EQ(d.has_value(), c.found);
  // An empty result has no record to compare, and d must not be dereferenced.
  if (!c.found) return;
  EXPECT_EQ(d->Name, c.name);
  EXPECT_EQ(d->Group, c.group);
  EXPECT_EQ(d->kind, c.kind);
  EXPECT_EQ(d->index, c.index);
  EXPECT_EQ(d->KeepsMax, c.keepsMax);
  EXPECT_EQ(d->Scope(), c.scope);
}

INSTANTIATE_TEST_SUITE_P(
    Names, LookupTest,
    testing::Values(LookupCase{"cpu.busy", true, GroupCPU, kindHost, 0, true, "host"},
                    LookupCase{"memory.arc", true, GroupARC, kindHost, 15, true, "host"},
                    LookupCase{"swap.total", true, GroupSwap, kindHost, 17, true, "host"},
                    LookupCase{"network.rx_bytes", true, GroupNetwork, kindInterface, 0, false, "interface"},
                    LookupCase{"network.tx_drops", true, GroupNetwork, kindInterface, 7, false, "interface"},
                    LookupCase{"storage.write_ops", true, GroupStorage, kindDevice, 3, false, "device"},
                    LookupCase{"CPU.BUSY", false}, LookupCase{"", false}, LookupCase{"cpu.busy ", false}),
    [](const auto& info) {
      // GoogleTest accepts only letters, digits and underscores in a case name and refuses an
      // empty one. The appended position keeps names unique: the empty string becomes "empty7" and
      // "cpu.busy " becomes "cpu_busy_8".
      std::string n = info.param.name.empty() ? "empty" : info.param.name;
      for (char& ch : n) {
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return n + std::to_string(info.index);
    });

TEST(Catalogue, OrderAndCounts) {
  auto names = Names();
  ASSERT_EQ(names.size(), 30u);
  EXPECT_EQ(names[0], "cpu.busy");
  EXPECT_EQ(names[18], "network.rx_bytes");
  EXPECT_EQ(names[29], "storage.write_ops");
  names[0] = "changed";  // a fresh list: the table is not touched
  EXPECT_EQ(Names()[0], "cpu.busy");

  int counts[3] = {};
  const auto& t = catalogue();
  for (size_t i = 0; i < t.size(); ++i) {
    ++counts[t[i].kind];
    // Host series open the table, so their index equals their position. This does not hold for the
    // other kinds, whose numbering starts again at 0.
    if (t[i].kind == kindHost) {
      EXPECT_EQ(t[i].index, static_cast<int>(i)) << t[i].Name;
    }
  }
  EXPECT_EQ(counts[0], widthOf(kindHost));
  EXPECT_EQ(counts[1], widthOf(kindInterface));
  EXPECT_EQ(counts[2], widthOf(kindDevice));
  // 7 is no kind, so this takes the default branch and gets the host width.
  EXPECT_EQ(widthOf(7), 18);
}

TEST(Catalogue, MissingMarker) {
  // Bits are compared because a NaN is unequal even to itself.
  EXPECT_EQ(le::sameBits<uint64_t>(kMissing), 0x7FF8000000000001ULL);
  EXPECT_TRUE(IsMissing(kMissing));
  EXPECT_TRUE(IsMissing(std::numeric_limits<double>::quiet_NaN()));
  // A float has no room for the marker's low payload bit, yet the narrowed value is still a NaN
  // and so still missing.
  EXPECT_TRUE(IsMissing(static_cast<float>(kMissing)));
  EXPECT_FALSE(IsMissing(0.0));
}

struct SpellCase {
  std::string name;
  std::chrono::nanoseconds d;
  std::string want;
};

class SpellTest : public testing::TestWithParam<SpellCase> {};

TEST_P(SpellTest, Words) { EXPECT_EQ(Spell(GetParam().d), GetParam().want); }

using std::chrono::milliseconds;
using std::chrono::seconds;
// 90 seconds and 25 hours exceed a larger unit without filling it evenly, so they stay in the
// smaller one. The last four cases fall through to the short form.
INSTANTIATE_TEST_SUITE_P(Durations, SpellTest,
                         testing::Values(SpellCase{"TenSeconds", seconds(10), "10 seconds"},
                                         SpellCase{"Minute", seconds(60), "minute"},
                                         SpellCase{"NinetySeconds", seconds(90), "90 seconds"},
                                         SpellCase{"QuarterHour", seconds(900), "15 minutes"},
                                         SpellCase{"Hour", seconds(3600), "hour"},
                                         SpellCase{"TwoHours", seconds(7200), "2 hours"},
                                         SpellCase{"TwentyFiveHours", seconds(90000), "25 hours"},
                                         SpellCase{"Day", seconds(86400), "day"},
                                         SpellCase{"ThirtyDays", seconds(2592000), "30 days"},
                                         SpellCase{"OneAndAHalfSeconds", milliseconds(1500), "1.5s"},
                                         SpellCase{"Zero", seconds(0), "0s"},
                                         SpellCase{"Negative", seconds(-60), "-1m0s"},
                                         SpellCase{"HalfSecond", milliseconds(500), "500ms"}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace usage
