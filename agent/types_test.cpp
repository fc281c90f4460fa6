#include "agent/types.h"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(ULIDLike, TimeFirstThenRandom) {
  types::EpochMs before = types::NowEpochMs();
  types::ID a = types::NewULIDLike();
  types::ID b = types::NewULIDLike();
  types::EpochMs after = types::NowEpochMs();

  ASSERT_EQ(a.size(), 28u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  int64_t ms = std::stoll(a.substr(0, 12), nullptr, 16);
  EXPECT_GE(ms, before);
  EXPECT_LE(ms, after);
  // Ids made one after another sort in creation order, and never collide.
  EXPECT_LE(a.substr(0, 12), b.substr(0, 12));
  EXPECT_NE(a.substr(12), b.substr(12));
}

}  // namespace
