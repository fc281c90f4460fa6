#include "host/root/root.h"

#include <gtest/gtest.h>

#include "testsupport/fakeroot.h"

namespace hostroot {
namespace {

TEST(HostRoot, FakeRootPlacesTheLayoutUnderIt) {
  testsupport::FakeRoot root;
  auto p = Path("/etc/rc.d");
  ASSERT_TRUE(p.ok()) << p.error().Text();
  EXPECT_EQ(*p, root.path() + "/etc/rc.d");
  EXPECT_EQ(*Path("/etc/../../var/db"), root.path() + "/var/db");
}

TEST(HostRoot, RefusedRoots) {
  testsupport::TempDir unmarked;
  struct Case {
    std::optional<std::string> env;
    std::string want;
  };
  const Case cases[] = {
      {std::nullopt,
       "this machine has no FreeBSD host root: set QUORVANE_HOST_ROOT to a directory that holds "
       ".quorvane-host-root to give this Linux machine a FreeBSD layout"},
      {"/",
       "this machine has no FreeBSD host root: QUORVANE_HOST_ROOT must not be /; the machine's own files are "
       "not a FreeBSD layout to manage"},
      {unmarked.path(), "this machine has no FreeBSD host root: QUORVANE_HOST_ROOT \"" + unmarked.path() +
                            "\" holds no .quorvane-host-root marker"},
      {unmarked.path() + "/missing", "this machine has no FreeBSD host root: QUORVANE_HOST_ROOT \"" +
                                         unmarked.path() + "/missing\": no such file or directory"},
  };
  for (const auto& c : cases) {
    testsupport::ScopedEnv env("QUORVANE_HOST_ROOT", c.env);
    auto p = Path("/etc/rc.conf");
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().Text(), c.want);
    EXPECT_TRUE(p.error().Is(ErrNoHostRoot));
  }
}

}  // namespace
}  // namespace hostroot
