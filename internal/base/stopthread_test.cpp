#include "internal/base/stopthread.h"

#include <atomic>
#include <chrono>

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
