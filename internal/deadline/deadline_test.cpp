#include "internal/deadline/deadline.h"

#include <thread>

#include <gtest/gtest.h>

namespace deadline {
namespace {

using namespace std::chrono_literals;

// A sleep far longer than any test may take: returning well before it
// proves the wait was cut short.
constexpr auto kLong = 60s;

TEST(Context, SleepEndsAtTheDeadlineWithItsOwnError) {
  auto ctx = Context::WithTimeout(Context(), 50ms);
  auto start = Clock::now();
  base::Error err = ctx.Sleep(kLong);
  EXPECT_LT(Clock::now() - start, 30s);
  EXPECT_TRUE(err.Is(ErrExpired)) << err.Text();
  EXPECT_TRUE(ctx.Err().Is(ErrExpired));
  EXPECT_EQ(ctx.Left(30s), 0ms);
}

TEST(Context, CancelWakesASleeperInAnotherThread) {
  auto ctx = Context::WithTimeout(Context(), kLong);
  base::Error err;
  std::thread sleeper([&] { err = ctx.Sleep(kLong); });
  std::this_thread::sleep_for(20ms);
  ctx.Cancel();
  sleeper.join();
  EXPECT_TRUE(err.Is(ErrCancelled)) << err.Text();
  ctx.Cancel();  // a second cancel changes nothing
  EXPECT_TRUE(ctx.Err().Is(ErrCancelled));
}

TEST(Context, AParentEndsItsChildrenButNotTheOtherWayRound) {
  auto parent = Context::WithCancel(Context());
  auto child = Context::WithTimeout(parent, kLong);
  auto grandchild = Context::WithCancel(child);
  auto sibling = Context::WithCancel(parent);
  sibling.Cancel();
  EXPECT_FALSE(parent.Err());
  EXPECT_FALSE(child.Err());
  parent.Cancel();
  EXPECT_TRUE(child.Err().Is(ErrCancelled));
  EXPECT_TRUE(grandchild.Err().Is(ErrCancelled));
  // Made from an ended parent, a context is ended from the start.
  EXPECT_TRUE(Context::WithTimeout(parent, kLong).Err().Is(ErrCancelled));
}

TEST(Context, AChildKeepsTheEarlierDeadline) {
  auto parent = Context::WithTimeout(Context(), 10s);
  auto child = Context::WithTimeout(parent, 1h);
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  EXPECT_LE(child.Left(1h), 10s);
  EXPECT_EQ(child.Left(2s), 2s);  // the cap when less is asked for
  auto shorter = Context::WithTimeout(parent, 1s);
  EXPECT_LT(*shorter.Deadline(), *parent.Deadline());
}

TEST(Context, TheEndlessContextSleepsTheWholeTimeAndNeverEnds) {
  Context bg;
  auto start = Clock::now();
  EXPECT_FALSE(bg.Sleep(20ms));
  EXPECT_GE(Clock::now() - start, 20ms);
  bg.Cancel();
  EXPECT_FALSE(bg.Err());
  EXPECT_EQ(bg.Left(30s), 30s);
  EXPECT_FALSE(bg.Deadline());
}

}  // namespace
}  // namespace deadline
