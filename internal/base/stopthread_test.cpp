#include "internal/base/stopthread.h"

#include <atomic>
#include <chrono>
#include <type_traits>

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::chrono_literals;

// A thread waiting out an hour ends as soon as its owner lets it go, having
// seen the stop rather than the deadline; one moved over another stops the
// one it replaces the same way.
TEST(StoppingThread, ALetGoThreadWakesAndEnds) {
  std::atomic<int> stopped{0};
  auto waitAnHour = [&](const StopFlag& stop) {
    if (stop.WaitUntil(std::chrono::steady_clock::now() + 1h)) ++stopped;
  };
  auto t0 = std::chrono::steady_clock::now();
  {
    StoppingThread t(waitAnHour);
    t = StoppingThread(waitAnHour);
    EXPECT_EQ(stopped.load(), 1);
  }
  EXPECT_EQ(stopped.load(), 2);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1min);
}

// Swapping hands a running thread over without stopping it: it stops when
// the one it went to lets it go, not the one it came from.
TEST(StoppingThread, ASwappedThreadRunsOnInItsNewHolder) {
  std::atomic<int> stopped{0};
  auto waitAnHour = [&](const StopFlag& stop) {
    if (stop.WaitUntil(std::chrono::steady_clock::now() + 1h)) ++stopped;
  };
  {
    StoppingThread kept;
    {
      StoppingThread running(waitAnHour);
      kept.Swap(running);
    }
    EXPECT_EQ(stopped.load(), 0);
  }
  EXPECT_EQ(stopped.load(), 1);
}

// Copying one, const or not, is the deleted copy and not the thread's
// function taken as a StoppingThread; only what runs as f(const StopFlag&)
// makes one, and only when asked by name. Moving never throws, so the
// move-assignment that joins can run where an exception could not go.
struct Runs {
  void operator()(const StopFlag&) const {}
};
struct RunsUnasked {
  void operator()() const {}
};
static_assert(!std::is_copy_constructible_v<StoppingThread>);
static_assert(!std::is_constructible_v<StoppingThread, StoppingThread&>);
static_assert(!std::is_copy_assignable_v<StoppingThread>);
static_assert(!std::is_assignable_v<StoppingThread&, StoppingThread&>);
static_assert(std::is_nothrow_move_constructible_v<StoppingThread>);
static_assert(std::is_nothrow_move_assignable_v<StoppingThread>);
static_assert(std::is_constructible_v<StoppingThread, Runs>);
static_assert(!std::is_convertible_v<Runs, StoppingThread>);
static_assert(!std::is_constructible_v<StoppingThread, int>);
static_assert(!std::is_constructible_v<StoppingThread, RunsUnasked>);

TEST(StopFlag, AWaitWithoutARequestEndsAtItsDeadline) {
  StopFlag stop;
  EXPECT_FALSE(stop.WaitUntil(std::chrono::steady_clock::now() + 10ms));
  EXPECT_FALSE(stop.Requested());
  stop.Request();
  EXPECT_TRUE(stop.Requested());
  EXPECT_TRUE(stop.WaitUntil(std::chrono::steady_clock::now() + 1h));
}

}  // namespace
}  // namespace base
