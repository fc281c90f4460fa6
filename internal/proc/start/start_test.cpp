#include "internal/proc/start/start.h"

#include <cerrno>
#include <unistd.h>
#include <vector>

#include <sys/wait.h>

#include <gtest/gtest.h>

namespace proc {
namespace {

// A stat line as Linux writes it, the command name given.
std::string statLine(std::string_view comm, uint64_t start) {
  return "4242 (" + std::string(comm) + ") S 1 4242 4242 0 -1 4194560 1100 0 0 0 3 1 0 0 20 0 1 0 " +
         std::to_string(start) +
         " 12345678 900 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n";
}

struct StatCase {
  std::string name;
  std::string comm;
};

class StatLine : public ::testing::TestWithParam<StatCase> {};

TEST_P(StatLine, StartIsTheTwentySecondFieldAfterTheName) {
  auto s = StartFromProc(statLine(GetParam().comm, 987654), "0f1e2d3c-aaaa-bbbb-cccc-000011112222\n", 100,
                         5'000'000'000'000, 20'000'000'000'000);
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_EQ(s->sinceBoot, 987654u);
  EXPECT_EQ(s->boot, "0f1e2d3c-aaaa-bbbb-cccc-000011112222");
  // Started 9876.54 s after boot; the boot was 20000 s ago on the boot
  // clock, so the start was 10123.46 s ago on the wall clock.
  EXPECT_EQ(s->realtimeNs, 5'000'000'000'000 - (20'000'000'000'000 - 9'876'540'000'000));
}

INSTANTIATE_TEST_SUITE_P(Names, StatLine,
                         ::testing::Values(StatCase{"Plain", "quorvane-host"}, StatCase{"Blanks", "a b c"},
                                           StatCase{"Parentheses", "x) S 1 2 3 (y"},
                                           StatCase{"Closing", ")))"}, StatCase{"Empty", ""}),
                         [](const auto& info) { return info.param.name; });

TEST(StatLine, RefusesWhatIsNoStatLine) {
  // Field 22 (after the state and eighteen more) must be a number.
  std::string notANumber = "4242 (x) S";
  for (int i = 0; i < 18; ++i) notANumber += " 1";
  notANumber += " abc 1";
  for (const std::string& bad :
       {std::string(""), std::string("4242 (x S 1"), std::string("4242 (x) S 1 2 3"), notANumber}) {
    EXPECT_FALSE(StartFromProc(bad, "boot", 100, 0, 0).ok()) << bad;
  }
  EXPECT_FALSE(StartFromProc(statLine("x", 5), "\n", 100, 0, 0).ok()) << "an empty boot id";
}

// The boot time, as FreeBSD gives it, read in turn from a script.
struct Clock {
  std::vector<int64_t> boots;
  size_t next = 0;
  int operator()(int64_t& out) {
    out = boots[std::min(next++, boots.size() - 1)];
    return 0;
  }
};

TEST(KernelStart, IsTheStartLessTheBootTimeReadAroundIt) {
  Clock clock{{1'700'000'000'000'000, 1'700'000'000'000'000}};
  auto s = StartFromKernel(std::ref(clock), [](int64_t& out) {
    out = 1'700'000'123'456'789;
    return 0;
  });
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_EQ(s->sinceBoot, 123'456'789u);
  EXPECT_EQ(s->realtimeNs, 1'700'000'123'456'789'000);
  EXPECT_EQ(s->boot, "");
}

TEST(KernelStart, AStepOfTheClockMeanwhileIsReadAgain) {
  // The clock is stepped an hour forward between the first two reads: the
  // process's start moves with the boot time, its start since boot not.
  const int64_t hour = 3'600'000'000;
  Clock clock{{1'000'000'000, 1'000'000'000 + hour, 1'000'000'000 + hour}};
  int starts = 0;
  auto s = StartFromKernel(std::ref(clock), [&](int64_t& out) {
    out = (starts++ == 0 ? 1'000'000'000 : 1'000'000'000 + hour) + 5'000'000;
    return 0;
  });
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_EQ(s->sinceBoot, 5'000'000u);
  EXPECT_EQ(starts, 2);
}

TEST(KernelStart, ErrorsAndAClockThatNeverStandsStill) {
  int64_t t = 0;
  auto moving = StartFromKernel(
      [&](int64_t& out) {
        out = ++t;
        return 0;
      },
      [](int64_t& out) {
        out = 100;
        return 0;
      });
  EXPECT_FALSE(moving.ok());
  auto gone = StartFromKernel(
      [](int64_t& out) {
        out = 1;
        return 0;
      },
      [](int64_t&) { return ESRCH; });
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().Errno(), ESRCH);
}

TEST(Stamp, TellsStartsAndBootsApart) {
  const Start a{"boot-a", 1000, 0};
  EXPECT_TRUE(IsStamp(Stamp(a)));
  EXPECT_EQ(Stamp(a), Stamp(Start{"boot-a", 1000, 99}));  // the wall clock is no part of it
  EXPECT_NE(Stamp(a), Stamp(Start{"boot-a", 1001, 0}));
  EXPECT_NE(Stamp(a), Stamp(Start{"boot-b", 1000, 0}));
  EXPECT_NE(Stamp(a), Stamp(a, "1"));
  for (std::string_view bad : {"", "s", "s0123456789a", "t0123456789ab", "s0123456789aB", "s0123456789abc"}) {
    EXPECT_FALSE(IsStamp(bad)) << bad;
  }
}

TEST(StartOf, ThisProcessAndOneThatEnded) {
  auto self = StartOf(::getpid());
  ASSERT_TRUE(self.ok()) << self.error().Text();
  EXPECT_TRUE(Runs(::getpid()));
  EXPECT_EQ(Stamp(*self), Stamp(*StartOf(::getpid())));

  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_FALSE(Runs(child));
  EXPECT_FALSE(StartOf(child).ok());
  EXPECT_FALSE(Runs(0));
  EXPECT_FALSE(Runs(-1));
  EXPECT_FALSE(Runs(int64_t{1} << 40));
}

}  // namespace
}  // namespace proc
