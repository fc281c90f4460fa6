/*
 * Checks the Linux adapter with a fake host root, where Kill appends a line to a file, and without
 * one, where Kill stays unset.
 */
#include <csignal>

#include <gtest/gtest.h>

#include "host/power/power.h"
#include "testsupport/fakeroot.h"

namespace power {
namespace {

TEST(Default, LinuxStandInRecordsInsteadOfSignalling) {
  // The root must exist before Default runs, because the record's path is looked up there and kept
  // inside Kill.
  testsupport::FakeRoot root;
  auto init = Default();
  ASSERT_TRUE(init->Kill);
  ASSERT_TRUE(init->Kill(1, SIGUSR2).ok());
  EXPECT_EQ(root.Read("var/run/quorvane-init-signals"), "pid=1 signal=12 (USR2)\n");
  // Linux has no jails; the answer comes from the host facts adapter.
  auto jailed = init->Jailed();
  ASSERT_TRUE(jailed.ok()) << jailed.error().Text();
  EXPECT_FALSE(*jailed);
}

TEST(Default, WithoutAHostRootInitCannotBeSignalled) {
  testsupport::NoHostRoot env;
  auto init = Default();
  // A missing Kill is reported before the uid is looked at, so the text is the same whichever user
  // runs the test.
  EXPECT_FALSE(init->Kill);
  EXPECT_EQ(init->Available().Text(), "power control is not available: this build has no way to signal init");
}

}  // namespace
}  // namespace power
