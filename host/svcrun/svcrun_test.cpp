#include "host/svcrun/svcrun.h"

#include <gtest/gtest.h>

#include "host/root/root.h"
#include "testsupport/fakeroot.h"

namespace svcrun {
namespace {

TEST(Available, Cases) {
  testsupport::TempDir dir;
  dir.Write("service", "#!/bin/sh\n", 0755);
  dir.Write("plain", "x", 0644);
  struct Case {
    std::string path;
    std::string want;  // empty: available
  };
  const Case cases[] = {
      {dir.Sub("service"), ""},
      {"usr/sbin/service", "services cannot be run here: \"usr/sbin/service\" is not an absolute path"},
      {dir.Sub("none"),
       "services cannot be run here: stat " + dir.Sub("none") + ": no such file or directory"},
      {dir.Sub("plain"), "services cannot be run here: " + dir.Sub("plain") + " is not an executable file"},
      {dir.path(), "services cannot be run here: " + dir.path() + " is not an executable file"},
  };
  for (const auto& c : cases) {
    Program p(ProgramSettings{c.path, {}, std::chrono::seconds(1), 10});
    base::Error err = p.Available();
    EXPECT_EQ(err.Text(), c.want);
    if (err) EXPECT_TRUE(err.Is(ErrUnavailable));
  }
}

TEST(Default, UnderTheHostRootOnly) {
  {
    testsupport::FakeRoot root;
    root.Write("usr/sbin/service", "#!/bin/sh\n", 0755);
    auto p = Default();
    EXPECT_EQ(p->settings().Path, root.Sub("usr/sbin/service"));
    EXPECT_TRUE(p->Available().ok());
  }
  testsupport::ScopedEnv env("QUORVANE_HOST_ROOT", std::nullopt);
  base::Error err = Default()->Available();
  EXPECT_TRUE(err.Is(ErrUnavailable));
  EXPECT_TRUE(err.Is(hostroot::ErrNoHostRoot));
}

}  // namespace
}  // namespace svcrun
