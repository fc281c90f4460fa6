#include "internal/proc/run.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <signal.h>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testsupport/descriptors.h"

namespace proc {
namespace {

// Started by the descriptor test below with QV_TELL_DESCRIPTORS set, this
// program is that test's child: it writes the descriptors it was started
// with and ends before any test runs.
[[maybe_unused]] const bool kToldDescriptors = [] {
  if (std::getenv("QV_TELL_DESCRIPTORS") == nullptr) return false;
  for (const auto& d : testsupport::DescribeDescriptors()) std::printf("%s\n", d.c_str());
  std::fflush(stdout);
  std::_Exit(0);
}();

using std::chrono::milliseconds;
using std::chrono::seconds;

// Well above any honest run of these scripts, far below the 30 s they would
// take if a limit or an exit went unnoticed.
constexpr milliseconds kPrompt = seconds(10);

Command Sh(std::string script, milliseconds timeout = seconds(20), size_t max_output = 64 * 1024) {
  Command c;
  c.argv = {"/bin/sh", "-c", std::move(script)};
  c.timeout = timeout;
  c.max_output = max_output;
  return c;
}

struct Case {
  std::string name;
  std::vector<std::string> argv;
  std::vector<std::string> env{};
  std::string dir{};
  int want_exit = 0;
  int want_signal = 0;
  std::string want_output{};
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

class RunTest : public ::testing::TestWithParam<Case> {};

TEST_P(RunTest, ExitAndOutput) {
  const Case& c = GetParam();
  // Ours, and never the program's unless passed on.
  ::setenv("PROC_TEST_INHERITED", "leaked", 1);
  Command cmd;
  cmd.argv = c.argv;
  cmd.env = c.env;
  cmd.dir = c.dir;
  cmd.timeout = seconds(20);
  auto got = proc::Run(cmd);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->exit_code, c.want_exit);
  EXPECT_EQ(got->signal, c.want_signal);
  EXPECT_EQ(got->output, c.want_output);
  EXPECT_FALSE(got->timed_out);
  EXPECT_FALSE(got->truncated);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RunTest,
    ::testing::Values(
        Case{.name = "ExitCode",
             .argv = {"/bin/sh", "-c", "echo failing; exit 3"},
             .want_exit = 3,
             .want_output = "failing\n"},
        Case{.name = "OutputAndErrorInterleaved",
             .argv = {"/bin/sh", "-c", "echo one; echo two >&2; echo three"},
             .want_output = "one\ntwo\nthree\n"},
        Case{.name = "KilledBySignal",
             .argv = {"/bin/sh", "-c", "kill -TERM $$"},
             .want_exit = -1,
             .want_signal = SIGTERM},
        // Without /dev/null on standard input cat would wait on ours.
        Case{.name = "InputIsEmpty", .argv = {"/bin/sh", "-c", "cat; echo done"}, .want_output = "done\n"},
        Case{.name = "MinimalEnvironment",
             .argv = {"/bin/sh", "-c", "echo \"$PATH|${PROC_TEST_INHERITED-unset}\""},
             .want_output = "/sbin:/bin:/usr/sbin:/usr/bin|unset\n"},
        Case{.name = "GivenEnvironment",
             .argv = {"/bin/sh", "-c", "echo \"$NAME ${PROC_TEST_INHERITED-unset}\""},
             .env = {"NAME=value"},
             .want_output = "value unset\n"},
        Case{.name = "RootIsDefaultDirectory", .argv = {"/bin/sh", "-c", "pwd"}, .want_output = "/\n"},
        Case{.name = "GivenDirectory",
             .argv = {"/bin/sh", "-c", "pwd"},
             .dir = "/tmp",
             .want_output = "/tmp\n"},
        // Arguments reach the program as they are: no shell in between.
        Case{.name = "NoShell", .argv = {"/bin/echo", "$HOME", "a;b", "*"}, .want_output = "$HOME a;b *\n"}),
    [](const auto& info) { return info.param.name; });

TEST(Run, CapKeepsFirstBytesAndLetsTheProgramFinish) {
  // More than a pipe holds: a reader that stopped at the cap would leave the
  // program blocked until the time limit.
  auto got = proc::Run(Sh("head -c 100000 /dev/zero | tr '\\0' x; echo end >&2", seconds(20), 1000));
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->output, std::string(1000, 'x'));
  EXPECT_TRUE(got->truncated);
  EXPECT_EQ(got->exit_code, 0);
  EXPECT_FALSE(got->timed_out);

  auto exact = proc::Run(Sh("printf 12345", seconds(20), 5));
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(exact->output, "12345");
  EXPECT_FALSE(exact->truncated);
}

struct LimitCase {
  std::string name;
  std::string script;
  std::string want_output;
  friend void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }
};

class TimeLimitTest : public ::testing::TestWithParam<LimitCase> {};

TEST_P(TimeLimitTest, KillsTheGroupAndReturnsPromptly) {
  const LimitCase& c = GetParam();
  auto got = proc::Run(Sh(c.script, milliseconds(300)));
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_TRUE(got->timed_out);
  EXPECT_EQ(got->signal, SIGKILL);
  EXPECT_EQ(got->exit_code, -1);
  EXPECT_EQ(got->output, c.want_output);
  EXPECT_GE(got->elapsed, milliseconds(300));
  EXPECT_LT(got->elapsed, kPrompt);
}

INSTANTIATE_TEST_SUITE_P(Cases, TimeLimitTest,
                         ::testing::Values(LimitCase{"Sleeper", "sleep 30", ""},
                                           LimitCase{"OutputBeforeTheLimitKept", "echo before; sleep 30",
                                                     "before\n"}),
                         [](const auto& info) { return info.param.name; });

// Whether pid has ended (a zombie waiting for its new parent counts, where
// /proc shows one; without it, as on FreeBSD, the process ends once its new
// parent has reaped it, which init does at once).
bool Ends(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    if (::kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (std::getline(stat, line)) {
      size_t paren = line.rfind(')');
      if (paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z') return true;
    }
    ::usleep(10 * 1000);
  }
  return false;
}

TEST(Run, TimeLimitKillsTheWholeGroup) {
  // The background sleep holds the output open as well: neither it nor the
  // shell waiting on the other sleep may keep Run past the limit, and it
  // dies with the group.
  auto got = proc::Run(Sh("sleep 30 & echo $!; sleep 30", milliseconds(300)));
  ASSERT_TRUE(got.ok()) << got.error().Text();
  pid_t background = std::stoi(got->output);
  bool ended = Ends(background);
  if (!ended) ::kill(background, SIGKILL);
  EXPECT_TRUE(got->timed_out);
  EXPECT_LT(got->elapsed, kPrompt);
  EXPECT_TRUE(ended);
}

TEST(Run, ReturnsWhenProgramExitsThoughItsLeftoverHoldsOutput) {
  // What a service start does: the script exits, its daemon lives on with
  // the output still open. Run returns, and leaves the daemon alone.
  auto got = proc::Run(Sh("sleep 30 & echo $!"));
  ASSERT_TRUE(got.ok()) << got.error().Text();
  pid_t leftover = std::stoi(got->output);
  bool alive = ::kill(leftover, 0) == 0;
  ::kill(leftover, SIGKILL);
  EXPECT_EQ(got->exit_code, 0);
  EXPECT_FALSE(got->timed_out);
  EXPECT_LT(got->elapsed, kPrompt);
  EXPECT_TRUE(alive);
}

TEST(Run, OutputWaitReadsWhatALeftoverWritesThenStops) {
  // The leftover writes after the program has exited and then holds the
  // output open: its line is kept, and Run returns at the end of the wait.
  Command c = Sh("echo $$; (sleep 0.2; echo late; exec sleep 30) & echo early");
  c.output_wait = milliseconds(1500);
  auto got = proc::Run(c);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  pid_t group = std::stoi(got->output);
  ::kill(-group, SIGKILL);
  EXPECT_EQ(got->output.substr(got->output.find('\n') + 1), "early\nlate\n");
  EXPECT_EQ(got->exit_code, 0);
  EXPECT_GE(got->elapsed, milliseconds(1500));
  EXPECT_LT(got->elapsed, kPrompt);
}

TEST(Run, KillingOnlyTheProgramLeavesWhatItStarted) {
  Command c = Sh("sleep 30 & echo $!; sleep 30", milliseconds(300));
  c.kill_group = false;
  c.output_wait = milliseconds(300);
  auto got = proc::Run(c);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  pid_t background = std::stoi(got->output);
  bool alive = ::kill(background, 0) == 0;
  ::kill(background, SIGKILL);
  EXPECT_TRUE(got->timed_out);
  EXPECT_EQ(got->signal, SIGKILL);
  EXPECT_TRUE(alive);
  EXPECT_LT(got->elapsed, kPrompt);
}

TEST(Run, ChildGetsNoDescriptorButStandardOnes) {
  // A descriptor someone opened without close-on-exec, high up where a
  // careless close loop would not reach.
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  int leaky = ::fcntl(fd, F_DUPFD, 100);
  ::close(fd);
  ASSERT_GE(leaky, 100);
  ASSERT_EQ(::fcntl(leaky, F_GETFD) & FD_CLOEXEC, 0);

  auto got = proc::Run({.argv = {QV_SELF}, .env = {"QV_TELL_DESCRIPTORS=1"}});
  ::close(leaky);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  ASSERT_EQ(got->exit_code, 0) << got->output;
  // Standard input from /dev/null, output and errors into one pipe.
  EXPECT_EQ(got->output, "0 device\n1 pipe\n2 pipe\n");
}

struct StartCase {
  std::string name;
  Command cmd;
  std::string want;
  int want_errno;
  friend void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }
};

Command WithDir(Command c, std::string dir) {
  c.dir = std::move(dir);
  return c;
}

class StartFailsTest : public ::testing::TestWithParam<StartCase> {};

TEST_P(StartFailsTest, IsAnErrorNotAnOutcome) {
  const StartCase& c = GetParam();
  auto got = proc::Run(c.cmd);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), c.want);
  EXPECT_EQ(got.error().Errno(), c.want_errno);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartFailsTest,
    ::testing::Values(StartCase{"Missing", Command{.argv = {"/nonexistent/program"}},
                                "start /nonexistent/program: no such file or directory", ENOENT},
                      StartCase{"NotExecutable", Command{.argv = {"/dev/null"}},
                                "start /dev/null: permission denied", EACCES},
                      StartCase{"BadDirectory", WithDir(Sh("true"), "/nonexistent"),
                                "start /bin/sh: chdir /nonexistent: no such file or directory", ENOENT},
                      StartCase{"RelativePath", Command{.argv = {"sh", "-c", "true"}},
                                "start sh: the program must be given by its absolute path", 0},
                      StartCase{"NoTimeLimit", Sh("true", milliseconds(0)),
                                "start /bin/sh: the time limit must be positive", 0},
                      StartCase{"Empty", Command{}, "start: no program given", 0}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace proc
