#include "host/root/root.h"

#include <gtest/gtest.h>

#include "testsupport/fakeroot.h"

namespace hostroot {
namespace {

// A test process is not the agent: its host root is the one a test laid,
// whatever QUORVANE_HOST_ROOT says, and otherwise none. The system's root
// is never read, which on FreeBSD is the machine's own "/".
TEST(HostRoot, ATestHasTheRootItLaidAndNoOther) {
  testsupport::TempDir elsewhere;
  elsewhere.Write(".quorvane-host-root", "");
  {
    testsupport::FakeRoot root;
    testsupport::ScopedEnv env("QUORVANE_HOST_ROOT", elsewhere.path());
    auto p = Path("/etc/rc.d");
    ASSERT_TRUE(p.ok()) << p.error().Text();
    EXPECT_EQ(*p, root.path() + "/etc/rc.d");
    EXPECT_EQ(*Path("/etc/../../var/db"), root.path() + "/var/db");
    EXPECT_EQ(*Root(), root.path());
    {
      testsupport::FakeRoot inner;
      EXPECT_EQ(*Root(), inner.path());
    }
    EXPECT_EQ(*Root(), root.path()) << "the outer root is laid again";
    {
      testsupport::NoHostRoot none;
      EXPECT_TRUE(Root().error().Is(ErrNoHostRoot));
    }
    EXPECT_EQ(*Root(), root.path());
  }
  for (const std::optional<std::string>& env : {std::optional<std::string>(elsewhere.path()),
                                                std::optional<std::string>("/"), std::optional<std::string>()}) {
    testsupport::ScopedEnv set("QUORVANE_HOST_ROOT", env);
    auto p = Path("/etc/rc.conf");
    ASSERT_FALSE(p.ok()) << *p;
    EXPECT_TRUE(p.error().Is(ErrNoHostRoot));
    EXPECT_EQ(p.error().Text(),
              "this machine has no FreeBSD host root: only the agent takes this system's host root, and this "
              "process is given none");
  }
}

}  // namespace
}  // namespace hostroot
