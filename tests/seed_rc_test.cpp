// The development root's rc tree, seeded by scripts/seed-rc: laid out once,
// never over a file that is there, and read and run by the catalogue and the
// service runner as the service tools use them.
#include <csignal>
#include <functional>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include <sys/wait.h>

#include <gtest/gtest.h>

#include "host/rcd/rcd.h"
#include "host/svcrun/svcrun.h"
#include "tests/agentproc.h"
#include "testsupport/fakeroot.h"
#include "testsupport/tempdir.h"

namespace {

int seed(const std::string& root) { return agenttest::Seed("seed-rc", {root}); }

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

// A child that ran /bin/sleep and has ended, not yet collected: signal 0
// still reaches it. Its parent collects it when done with it.
pid_t endedSleep() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/sleep", "sleep", "0", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  siginfo_t info{};
  if (pid > 0) ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  return pid;
}

// A process id that named a process a moment ago and names none now.
pid_t goneProcess() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  return pid;
}

// The stand-in's status asks the pidfile as rc.subr does: a process of that
// id that has not ended and runs the daemon's program, else "not running"
// with exit status 1.
TEST(SeedRc, StatusIsTheDaemonsPidfileAsRcSubrReadsIt) {
  testsupport::FakeRoot root;
  ASSERT_EQ(seed(root.path()), 0);
  auto runner = svcrun::Default();
  ASSERT_FALSE(runner->Available()) << runner->Available().Text();
  struct Case {
    std::string name;
    // What the pidfile holds (nullopt: no pidfile); a process to collect
    // afterwards in reap.
    std::function<std::optional<std::string>(pid_t& reap)> pidfile;
    bool running;
  };
  const std::vector<Case> cases = {
      {"no_pidfile", [](pid_t&) { return std::nullopt; }, false},
      {"no_number", [](pid_t&) { return std::string("sleep\n"); }, false},
      {"a_process_that_is_gone", [](pid_t&) { return std::to_string(goneProcess()) + "\n"; }, false},
      {"ended_and_not_yet_collected",
       [](pid_t& reap) {
         reap = endedSleep();
         return std::to_string(reap) + "\n";
       },
       false},
      {"another_program", [](pid_t&) { return std::to_string(::getpid()) + "\n"; }, false},
      {"the_daemon", [](pid_t&) { return std::nullopt; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pid_t reap = 0;
    pid_t daemon = 0;
    if (c.running) {
      auto started = runner->Run("demo", "onestart");
      ASSERT_TRUE(started.ok()) << started.error().Text();
      ASSERT_EQ(started->ExitCode, 0) << started->Output;
      daemon = static_cast<pid_t>(std::stol(root.Read("var/run/demo.pid")));
    } else if (auto held = c.pidfile(reap)) {
      root.Write("var/run/demo.pid", *held);
    } else {
      ::unlink(root.Sub("var/run/demo.pid").c_str());
    }
    auto status = runner->Run("demo", "onestatus");
    if (reap > 0) ::waitpid(reap, nullptr, 0);
    if (daemon > 0) {
      auto stopped = runner->Run("demo", "onestop");
      EXPECT_TRUE(stopped.ok() && stopped->ExitCode == 0);
      ::kill(daemon, SIGKILL);
    }
    ASSERT_TRUE(status.ok()) << status.error().Text();
    if (c.running) {
      EXPECT_EQ(status->ExitCode, 0);
      EXPECT_EQ(status->Output, "demo is running as pid " + std::to_string(daemon) + ".\n");
    } else {
      EXPECT_EQ(status->ExitCode, 1);
      EXPECT_EQ(status->Output, "demo is not running.\n");
    }
  }
}

}  // namespace
