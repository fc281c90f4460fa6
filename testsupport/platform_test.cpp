#include "testsupport/platform.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace testsupport {
namespace {

void deepInAHelper(bool* after) {
  SkipTest("no peer here");
  *after = true;
}

// What a skip from a helper leaves: the test is told it skipped, with the
// reason, and nothing after the call runs. (Caught here so that this test
// itself passes; gtest takes the same exception at the test's end.)
TEST(SkipTest, EndsTheTestFromAHelper) {
  ::testing::TestPartResultArray parts;
  bool after = false;
  bool ended = false;
  {
    ::testing::ScopedFakeTestPartResultReporter intercept(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &parts);
    try {
      deepInAHelper(&after);
    } catch (const ::testing::AssertionException&) {
      ended = true;
    }
  }
  EXPECT_TRUE(ended);
  EXPECT_FALSE(after);
  ASSERT_EQ(parts.size(), 1);
  EXPECT_TRUE(parts.GetTestPartResult(0).skipped());
  EXPECT_STREQ(parts.GetTestPartResult(0).message(), "no peer here");
}

// A test never starts the agent, or a script that lays out a root for it,
// where the agent takes the machine's own layout.
TEST(OwnLayoutRefusal, OnlyWhereTheAgentOwnsTheMachine) {
  const Platform freebsd{.name = "FreeBSD", .agentOwnsMachine = true, .programPlaces = {"/usr/local/bin"}};
  EXPECT_EQ(OwnLayoutRefusal("quorvane-host", freebsd),
            "quorvane-host is not started by a test on FreeBSD: there the agent manages the machine's own "
            "layout whatever root it is given, so neither it nor a fake root laid out for it is tested there");
  EXPECT_EQ(OwnLayoutRefusal("quorvane-host", Platform{.name = "Linux"}), "");
  EXPECT_EQ(OwnLayoutRefusal("scripts/seed-rc", ThisPlatform()).empty(), !ThisPlatform().agentOwnsMachine);
}

}  // namespace
}  // namespace testsupport
