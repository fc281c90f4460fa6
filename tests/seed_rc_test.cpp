// The development root's rc tree, seeded by scripts/seed-rc: laid out once,
// never over a file that is there, and read and run by the catalogue and the
// service runner as the service tools use them.
#include <csignal>

#include <gtest/gtest.h>

#include "host/rcd/rcd.h"
#include "host/svcrun/svcrun.h"
#include "internal/proc/run.h"
#include "testsupport/fakeroot.h"
#include "testsupport/tempdir.h"

namespace {

int seed(const std::string& root) {
  proc::Command c;
  c.argv = {"/bin/bash", QUORVANE_SEED_RC, root};
  auto out = proc::Run(c);
  return out.ok() ? out->exit_code : -1;
}

const rcd::Service* byName(const std::vector<rcd::Service>& list, const std::string& name) {
  for (const auto& s : list) {
    if (s.Name == name) return &s;
  }
  return nullptr;
}

TEST(SeedRc, LaysOutATreeOnceThatTheServiceToolsRead) {
  testsupport::FakeRoot root;
  root.Write("etc/rc.conf", "# mine\n");
  ASSERT_EQ(seed(root.path()), 0);
  ASSERT_EQ(seed(root.path()), 0);
  EXPECT_EQ(root.Read("etc/rc.conf"), "# mine\n") << "a file that was there is kept";

  auto services = rcd::Default();
  auto list = services->List();
  ASSERT_TRUE(list.ok()) << list.error().Text();
  ASSERT_EQ(list->size(), 3u);
  const rcd::Service* demo = byName(*list, "demo");
  ASSERT_NE(demo, nullptr);
  EXPECT_EQ(demo->Rcvar, "demo_enable");
  EXPECT_FALSE(demo->Enabled);
  EXPECT_EQ(demo->EnabledFrom, root.Sub("etc/defaults/rc.conf"));
  EXPECT_EQ(demo->Note, "");
  EXPECT_EQ(byName(*list, "sshd")->Rcvar, "sshd_enable");
  EXPECT_EQ(byName(*list, "quorvane_host")->Pidfile, "/var/run/quorvane_host.pid");

  auto runner = svcrun::Default();
  ASSERT_FALSE(runner->Available()) << runner->Available().Text();
  auto refused = runner->Run("demo", "start");
  ASSERT_TRUE(refused.ok()) << refused.error().Text();
  EXPECT_NE(refused->Output.find("Cannot 'start' demo."), std::string::npos) << refused->Output;

  auto started = runner->Run("demo", "onestart");
  ASSERT_TRUE(started.ok()) << started.error().Text();
  EXPECT_EQ(started->ExitCode, 0) << started->Output;
  EXPECT_LT(started->TookMs, 3000) << "the daemon must not hold the output";
  auto running = services->Get("demo");
  ASSERT_TRUE(running.ok());
  EXPECT_EQ(running->Running, "yes");
  pid_t pid = static_cast<pid_t>(running->Pid);

  auto stopped = runner->Run("demo", "onestop");
  ASSERT_TRUE(stopped.ok()) << stopped.error().Text();
  EXPECT_EQ(stopped->ExitCode, 0) << stopped->Output;
  EXPECT_EQ(services->Get("demo")->Running, "no");
  if (pid > 0) ::kill(pid, SIGKILL);

  auto status = runner->Run("sshd", "onestatus");
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->ExitCode, 1);
  EXPECT_EQ(status->Output, "sshd is not running.\n");
}

}  // namespace
