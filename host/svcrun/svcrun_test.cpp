/*
 * Exercises the runner with real processes: a shell script stands in for service(8), and the rc.d
 * scripts are written by each test into a temporary directory. The first tests cover availability
 * and the default settings without running a service. The fixture's tests then go through
 * refusals, the environment, output capping, time limits and commands that fail to start,
 * comparing both the Result and the lines the runner logged. Several of them depend on real time,
 * with bounds wide enough for a slow machine.
 */
#include "host/svcrun/svcrun.h"

#include <csignal>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "host/rcd/rcd.h"
#include "host/root/root.h"
#include "testsupport/fakeroot.h"

namespace svcrun {
namespace {

using std::chrono::milliseconds;

// Nothing is run here, so the one-second limit and the cap of 10 play no part.
TEST(Available, Cases) {
  testsupport::TempDir dir;
  dir.Write("service", "#!/bin/sh\n", 0755);
  dir.Write("plain", "x", 0644);
  struct Case {
    std::string path;
    std::string want;  // empty: available
  };
  // The relative path is refused before it is looked up. The directory has execute bits, so it is
  // the regular-file check that refuses it.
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
    if (err) {
      EXPECT_TRUE(err.Is(ErrUnavailable));
    }
  }
}

// With a root laid, the command and both script directories must move under it together.
TEST(Default, UnderTheHostRootOnly) {
  {
    testsupport::FakeRoot root;
    root.Write("usr/sbin/service", "#!/bin/sh\n", 0755);
    auto p = Default();
    EXPECT_EQ(p->settings().Path, root.Sub("usr/sbin/service"));
    EXPECT_EQ(p->settings().Dirs,
              (std::vector<std::string>{root.Sub("etc/rc.d"), root.Sub("usr/local/etc/rc.d")}));
    EXPECT_EQ(p->settings().Timeout, std::chrono::seconds(120));
    EXPECT_EQ(p->settings().MaxOutput, 65536u);
    EXPECT_TRUE(p->Available().ok());
  }
  // The fake root's block has ended, so Default() finds no root. The error must match both
  // sentinels, the runner's own and the one that says why.
  testsupport::NoHostRoot env;
  base::Error err = Default()->Available();
  EXPECT_TRUE(err.Is(ErrUnavailable));
  EXPECT_TRUE(err.Is(hostroot::ErrNoHostRoot));
}

// A stand-in service(8) that runs the script from the first directory that
// has it, as the real one does, and rc.d scripts written by the tests.
class Runs : public testing::Test {
 protected:
  testsupport::TempDir dir;
  // Filled by the callback that program() installs. It captures the fixture, so a Program made
  // there must not be used after the test ends.
  std::vector<std::string> lines;  // what the runner logged

  Runs() {
    dir.Mkdir("etc/rc.d");
    dir.Mkdir("local/rc.d");
    // The exec replaces this shell with the script, so the exit status, or the signal that ends
    // it, is the script's own, and a kill at the limit hits the script's shell.
    dir.Write("service",
              "#!/bin/sh\nfor d in " + dir.Sub("etc/rc.d") + " " + dir.Sub("local/rc.d") +
                  "; do [ -x \"$d/$1\" ] && exec \"$d/$1\" \"$2\"; done\necho no script; exit 1\n",
              0755);
  }
  Program program(milliseconds timeout = std::chrono::seconds(20)) {
    return Program(ProgramSettings{dir.Sub("service"),
                                   {dir.Sub("etc/rc.d"), dir.Sub("local/rc.d")},
                                   timeout,
                                   65536,
                                   [this](const std::string& line) { lines.push_back(line); }});
  }
  // A mode without execute bits makes a file that the runner does not accept as a script.
  void script(const std::string& rel, const std::string& body, unsigned mode = 0755) {
    dir.Write(rel, "#!/bin/sh\n" + body, mode);
  }
};

TEST_F(Runs, RefusesWhatItMustNeverRun) {
  script("etc/rc.d/foo", "exit 0\n");
  script("etc/rc.d/plain", "exit 0\n", 0644);
  dir.Mkdir("etc/rc.d/adir");
  struct Case {
    std::string name, verb, want;
    bool noSuch = false;
  };
  const std::string missing = " is not a script in " + dir.Sub("etc/rc.d") + " or " + dir.Sub("local/rc.d");
  // The order of the checks shows in the "a b" case: the name is bad too, but the verb is
  // reported, cut from 50 to 40 characters. "plain" lacks execute bits and "adir" is a directory,
  // so both count as missing.
  const Case cases[] = {
      {"foo", "stop", "\"stop\" is not something a service can be asked to do"},
      {"foo", "status", "\"status\" is not something a service can be asked to do"},
      {"foo", "reload", "\"reload\" is not something a service can be asked to do"},
      {"foo", "configtest", "\"configtest\" is not something a service can be asked to do"},
      {"a b", std::string(50, 'x'),
       "\"" + std::string(40, 'x') + "\" is not something a service can be asked to do"},
      {"../foo", "onestatus", "\"../foo\" is not a service name"},
      {"nope", "onestatus", "no such service: nope" + missing, true},
      {"plain", "onestatus", "no such service: plain" + missing, true},
      {"adir", "onestatus", "no such service: adir" + missing, true},
  };
  Program p = program();
  for (const auto& c : cases) {
    auto r = p.Run(c.name, c.verb);
    ASSERT_FALSE(r.ok()) << c.name << " " << c.verb;
    EXPECT_EQ(r.error().Text(), c.want);
    EXPECT_EQ(r.error().Is(rcd::ErrNoSuchService), c.noSuch) << c.name;
  }
  EXPECT_TRUE(lines.empty()) << "checks that refuse log nothing";

  ::unlink(dir.Sub("service").c_str());
  // The script foo still exists, so the run passes the earlier checks and fails only on the
  // command that was just removed.
  EXPECT_TRUE(p.Run("foo", "onestatus").error().Is(ErrUnavailable));
}

// foo exists only in the second directory, so this also covers the search order. The script prints
// its verb, its sorted environment and its working directory, then exits with 3, which must come
// back as a Result and not as an error.
TEST_F(Runs, ExitStatusEnvironmentAndLog) {
  script("local/rc.d/foo", "echo \"$1\"; env | sort; pwd; exit 3\n");
  // The link sits in the first directory and points to the script in the second.
  ASSERT_EQ(::symlink(dir.Sub("local/rc.d/foo").c_str(), dir.Sub("etc/rc.d/bar").c_str()), 0);
  auto r = program().Run("foo", "onestart");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->ExitCode, 3);
  EXPECT_FALSE(r->TimedOut);
  // The shell adds PWD of its own; nothing else comes from the agent.
  EXPECT_EQ(r->Output, "onestart\nHOME=/\nPATH=/sbin:/bin:/usr/sbin:/usr/bin\nPWD=/\n/\n");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], fmt::format("host: service(8): {} foo onestart: exit 3 in {}ms (timed out: false)",
                                  dir.Sub("service"), r->TookMs));
  EXPECT_TRUE(program().Run("bar", "onestatus").ok()) << "a link to an executable script counts";
}

TEST_F(Runs, CapsAndRepairsOutput) {
  struct Case {
    std::string name;
    std::string printf;  // printf(1) arguments
    size_t wantSize;
    bool truncated;
    std::string wantEnd;
  };
  // The cap is 65536 bytes. Output of exactly that size is not truncated; one more byte is. In
  // cut_character, 65535 spaces and a two-byte character make 65537 bytes, so the cap keeps half
  // of the character, and that byte becomes a three-byte U+FFFD: 65538 in all. In bad_runs the two
  // adjacent bad bytes share one replacement, giving 1 + 3 + 1 + 3 = 8.
  const Case cases[] = {
      {"exactly_the_cap", "'%65536s' ''", 65536, false, "    "},
      {"one_more", "'%65537s' ''", 65536, true, "    "},
      {"cut_character", "'%65535s\\303\\251' ''", 65535 + 3, true, " \xef\xbf\xbd"},
      {"bad_runs", "'a\\377\\376b\\377'", 1 + 3 + 1 + 3, false,
       "a\xef\xbf\xbd"
       "b\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    script("etc/rc.d/loud", "printf " + c.printf + "\n");
    auto r = program().Run("loud", "onestatus");
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->Output.size(), c.wantSize) << c.name;
    EXPECT_EQ(r->Truncated, c.truncated) << c.name;
    // The min keeps substr in range when the output is shorter than the expected ending, so the
    // test fails with a message instead of throwing.
    EXPECT_EQ(r->Output.substr(r->Output.size() - std::min(r->Output.size(), c.wantEnd.size())), c.wantEnd)
        << c.name;
  }
}

TEST_F(Runs, TimeLimitAndKills) {
  // The limit leaves a loaded machine time to start the script and echo.
  script("etc/rc.d/slow", "echo started; sleep 30\n");
  // The script would sleep for 30 seconds, ten times the limit. What it printed before the kill
  // must still be returned. The 20-second bound leaves room for the wait on the output, which the
  // sleep may hold open after its shell is gone.
  auto r = program(milliseconds(3000)).Run("slow", "onestart");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->ExitCode, -1);
  EXPECT_TRUE(r->TimedOut);
  EXPECT_EQ(r->Output, "started\n");
  EXPECT_LT(r->TookMs, 20000);

  // The script kills itself well within the limit: the same -1 as above, but it must not be called
  // a timeout.
  script("etc/rc.d/self", "kill -9 $$\n");
  r = program().Run("self", "onestop");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->ExitCode, -1);
  EXPECT_FALSE(r->TimedOut);
}

TEST_F(Runs, ADaemonHoldingTheOutputDelaysTheEndByTheWaitOnly) {
  // The background sleep inherits the output and keeps it open after the script has exited. Its
  // process id is printed so that the test can end it.
  script("etc/rc.d/daemon", "sleep 30 &\necho $!\nexit 0\n");
  auto r = program().Run("daemon", "start");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  ::kill(std::stoi(r->Output), SIGKILL);
  EXPECT_EQ(r->ExitCode, 0);
  EXPECT_FALSE(r->TimedOut);
  // The lower bound is kWaitDelay, three seconds; the upper one lies far below the 30 seconds of
  // the sleep, so the runner cannot have waited for it.
  EXPECT_GE(r->TookMs, 3000);
  EXPECT_LT(r->TookMs, 10000);
}

TEST_F(Runs, ACommandThatCannotStartIsAnError) {
  // The file exists and is executable, so Available() accepts it; only starting it fails, because
  // its interpreter is missing.
  dir.Write("service", "#!/nonexistent/interpreter\n", 0755);
  script("etc/rc.d/foo", "exit 0\n");
  auto r = program().Run("foo", "onestatus");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), dir.Sub("service") + " foo onestatus: start " + dir.Sub("service") +
                                  ": no such file or directory");
  // Unlike a refused request, a failed start is logged.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "host: service(8): " + dir.Sub("service") + " foo onestatus: not run: start " +
                          dir.Sub("service") + ": no such file or directory");
}

}  // namespace
}  // namespace svcrun
