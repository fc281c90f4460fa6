/*
 * Checks Available through Default against a fake host root and with no host root at all.
 */
#include "host/rcd/rcd.h"

#include <gtest/gtest.h>

#include "host/root/root.h"
#include "testsupport/fakeroot.h"

namespace rcd {
namespace {

TEST(Available, NeedsAScriptDirectory) {
  testsupport::FakeRoot root;
  auto services = Default();
  base::Error err = services->Available();
  EXPECT_TRUE(err.Is(ErrUnavailable));
  EXPECT_EQ(err.Text(), "services are not available: none of " + root.Sub("etc/rc.d") + ", " +
                            root.Sub("usr/local/etc/rc.d") + " exists");

  // The second of the two script directories suffices by itself.
  root.Mkdir("usr/local/etc/rc.d");
  EXPECT_TRUE(Default()->Available().ok());
}

TEST(Available, WithoutAHostRootNothingIsOffered) {
  testsupport::NoHostRoot env;
  base::Error err = Default()->Available();
  EXPECT_TRUE(err.Is(ErrUnavailable));
  // The cause must stay detectable beneath ErrUnavailable, not just appear in the text.
  EXPECT_TRUE(err.Is(hostroot::ErrNoHostRoot));
}

}  // namespace
}  // namespace rcd
