#include "internal/kernelio/sysctl.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/freebsddefs.h"

namespace kernelio {
namespace {

struct NameCase {
  std::string name;
  size_t len;
  std::vector<int> extra;
  int err;
};

// The usage source appends up to four numbers to a resolved name; the name
// never passes the kernel's limit.
TEST(AppendToName, FillsUpToTheKernelsLimitAndNoFurther) {
  const std::vector<NameCase> cases = {
      {"net_routetable_with_four", 2, {0, 0, 3, 0}, 0},
      {"nothing_appended", 5, {}, 0},
      {"exactly_full", kCtlMaxName - 2, {7, 8}, 0},
      {"one_past_the_limit", kCtlMaxName - 1, {7, 8}, EINVAL},
      {"already_full", kCtlMaxName, {1}, EINVAL},
  };
  for (const auto& c : cases) {
    std::array<int, kCtlMaxName> mib{};
    mib.fill(-1);
    size_t len = c.len;
    EXPECT_EQ(AppendToName(mib, len, c.extra), c.err) << c.name;
    if (c.err != 0) {
      EXPECT_EQ(len, c.len) << c.name << ": the name changed on a refusal";
      EXPECT_EQ(std::count(mib.begin(), mib.end(), -1), static_cast<long>(kCtlMaxName)) << c.name;
      continue;
    }
    ASSERT_EQ(len, c.len + c.extra.size()) << c.name;
    for (size_t i = 0; i < c.extra.size(); ++i) EXPECT_EQ(mib[c.len + i], c.extra[i]) << c.name;
  }
}

TEST(AppendToName, TheLimitIsFreeBSDs) {
  auto want = testsupport::FreeBSDConstant("CTL_MAXNAME");
  if (!want.ok() && want.error().Is(testsupport::ErrNoLibcCrate)) GTEST_SKIP() << want.error().Text();
  ASSERT_TRUE(want.ok()) << want.error().Text();
  EXPECT_EQ(static_cast<int64_t>(kCtlMaxName), *want);
}

// A value of `sizes[i]` bytes at the i-th asking (the last size holds after
// that), which fails a read into less room with ENOMEM, as sysctl(3) does.
struct Growing {
  std::vector<size_t> sizes;
  int asked = 0, reads = 0;
  int failAt = -1;  // the call that fails with EIO, counting from 0
  int calls = 0;

  int operator()(void* buf, size_t& len) {
    if (calls++ == failAt) return EIO;
    const size_t now = sizes[std::min<size_t>(static_cast<size_t>(asked), sizes.size() - 1)];
    if (buf == nullptr) {
      ++asked;
      len = now;
      return 0;
    }
    ++reads;
    if (len < now) return ENOMEM;
    std::memset(buf, 'v', now);
    len = now;
    return 0;
  }
};

struct GrowCase {
  std::string name;
  Growing read;
  int err;
  size_t got;  // bytes read when err is 0
  int reads;   // reads into a buffer
};

// A table that grows a little between the asking and the reading fits the
// room to spare; one that keeps outgrowing it is asked again, and given up
// after the eighth time.
TEST(ReadGrowing, AsksAgainWhileTheValueOutgrowsItsRoom) {
  const std::vector<GrowCase> cases = {
      {"steady", {{100}}, 0, 100, 1},
      {"grew_within_the_spare_room", {{100, 170}}, 0, 170, 1},
      {"grew_past_it_once", {{100, 1000}}, 0, 1000, 2},
      {"empty", {{0}}, 0, 0, 1},
      {"kept_growing",
       {{10, 1000, 10000, 100000, 1000000, 2000000, 4000000, 8000000, 16000000, 32000000}},
       ENOMEM,
       0,
       kGrowingReads},
      {"the_size_cannot_be_asked", {{100}, 0, 0, 0, 0}, EIO, 0, 0},
      {"the_read_fails", {{100}, 0, 0, 1, 0}, EIO, 0, 0},
  };
  for (auto c : cases) {
    std::string out = "old";
    EXPECT_EQ(ReadGrowing(c.read, out), c.err) << c.name;
    EXPECT_EQ(c.read.reads, c.reads) << c.name;
    if (c.err == 0) {
      EXPECT_EQ(out, std::string(c.got, 'v')) << c.name;
    }
  }
}

}  // namespace
}  // namespace kernelio
