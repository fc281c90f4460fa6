#include "host/power/power.h"

#include <gtest/gtest.h>

namespace power {
namespace {

TEST(Available, FirstFailingCheckWins) {
  auto ok = [](int, int) -> base::Error { return {}; };
  struct Case {
    std::string name;
    bool withKill;
    unsigned uid;
    base::Result<bool> jailed;
    std::string want;
  };
  const Case cases[] = {
      {"no_kill", false, 0, false, "power control is not available: this build has no way to signal init"},
      {"not_root", true, 1001, false,
       "power control is not available: the agent runs as uid 1001, and only root may signal init"},
      {"jail_test_fails", true, 0, base::Error::New("sysctl: boom"),
       "power control is not available: could not tell whether the agent is in a jail: sysctl: boom"},
      {"jailed", true, 0, true,
       "power control is not available: the agent runs in a jail, which cannot reboot or power off its host"},
      {"available", true, 0, false, ""},
  };
  for (const auto& c : cases) {
    InitProcess p;
    if (c.withKill) p.Kill = ok;
    p.Euid = [uid = c.uid] { return uid; };
    p.Jailed = [j = c.jailed] { return j; };
    base::Error err = p.Available();
    EXPECT_EQ(err.Text(), c.want) << c.name;
    if (err) EXPECT_TRUE(err.Is(ErrUnavailable)) << c.name;
  }
}

}  // namespace
}  // namespace power
