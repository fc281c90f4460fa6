#include "mcp/toolpool.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace mcp {
namespace {

using namespace std::chrono_literals;

// A door jobs wait at until it opens, counting who came and who left.
class Door {
 public:
  std::function<void()> Job() {
    return [this] {
      std::unique_lock lock(mu_);
      ++inside_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return open_; });
      ++done_;
      cv_.notify_all();
    };
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool WaitInside(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return inside_ >= n; });
  }
  bool WaitDone(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return done_ >= n; });
  }
  int Inside() {
    std::lock_guard lock(mu_);
    return inside_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int inside_ = 0;
  int done_ = 0;
};

// Counts finished jobs and lets a test wait for a number of them.
class Tally {
 public:
  std::function<void()> Job() {
    return [this] {
      std::lock_guard lock(mu_);
      ++n_;
      cv_.notify_all();
    };
  }
  bool WaitFor(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return n_ >= n; });
  }
  int Count() {
    std::lock_guard lock(mu_);
    return n_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

TEST(ToolPool, RunsEveryJobOnceFromManySubmitters) {
  ToolPool pool(4, 1024);
  Tally tally;
  constexpr int kThreads = 8, kEach = 2000;
  std::atomic<int> refused{0};
  std::vector<std::thread> submitters;
  for (int t = 0; t < kThreads; ++t) {
    submitters.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        // A full pool refuses; the caller tries again, as a client would.
        while (!pool.TrySubmit(tally.Job())) {
          refused.fetch_add(1);
          std::this_thread::yield();
        }
      }
    });
  }
  for (auto& t : submitters) t.join();
  ASSERT_TRUE(tally.WaitFor(kThreads * kEach)) << tally.Count();
  EXPECT_EQ(tally.Count(), kThreads * kEach);
}

TEST(ToolPool, OneCallAfterAnotherNeverWaitsForAWakeThatWasLost) {
  // A client that calls again as soon as it has its answer: every call
  // finds the worker on its way to sleep, asleep, or just woken.
  ToolPool pool(2, 2);
  for (int i = 0; i < 20000; ++i) {
    std::mutex mu;
    std::condition_variable cv;
    bool ran = false;
    ASSERT_TRUE(pool.TrySubmit([&] {
      std::lock_guard lock(mu);
      ran = true;
      cv.notify_all();
    }));
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return ran; })) << "call " << i;
  }
}

TEST(ToolPool, RefusesPastItsWorkersAndQueue) {
  constexpr int kWorkers = 3, kQueue = 2;
  ToolPool pool(kWorkers, kQueue);
  Door door;
  for (int i = 0; i < kWorkers + kQueue; ++i) ASSERT_TRUE(pool.TrySubmit(door.Job())) << i;
  ASSERT_TRUE(door.WaitInside(kWorkers));
  EXPECT_EQ(pool.Load(), size_t{kWorkers + kQueue});
  EXPECT_FALSE(pool.TrySubmit(door.Job()));
  door.Open();
  ASSERT_TRUE(door.WaitDone(kWorkers + kQueue));
  for (int i = 0; i < 200 && pool.Load() > 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(pool.Load(), size_t{0});
  // Room again once they are done.
  Tally tally;
  EXPECT_TRUE(pool.TrySubmit(tally.Job()));
  EXPECT_TRUE(tally.WaitFor(1));
}

TEST(ToolPool, AQueuedJobDoesNotWaitBehindASlowOne) {
  // Queued together before any worker ran, and one after the slow one
  // started: each quick job finds a worker of its own while the slow one
  // holds its worker.
  for (int round = 0; round < 50; ++round) {
    ToolPool pool(4, 4);
    Door door;
    Tally tally;
    ASSERT_TRUE(pool.TrySubmit(door.Job()));
    ASSERT_TRUE(pool.TrySubmit(tally.Job()));
    ASSERT_TRUE(pool.TrySubmit(tally.Job()));
    ASSERT_TRUE(tally.WaitFor(2)) << "round " << round;
    ASSERT_TRUE(door.WaitInside(1));
    ASSERT_TRUE(pool.TrySubmit(tally.Job()));
    ASSERT_TRUE(tally.WaitFor(3)) << "round " << round;
    EXPECT_EQ(door.Inside(), 1);
    door.Open();
    ASSERT_TRUE(door.WaitDone(1));
  }
}

TEST(ToolPool, StopDropsWhatWaitsAndLetsTheRunningFinish) {
  ToolPool pool(1, 4);
  Door door;
  ASSERT_TRUE(pool.TrySubmit(door.Job()));
  ASSERT_TRUE(door.WaitInside(1));
  // What a queued job holds is let go by Stop, without the job running.
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> weak = held;
  bool ran = false;
  ASSERT_TRUE(pool.TrySubmit([held = std::move(held), &ran] { ran = true; }));
  EXPECT_FALSE(weak.expired());
  pool.Stop();
  EXPECT_TRUE(weak.expired());
  EXPECT_FALSE(pool.TrySubmit([] {}));
  door.Open();
  ASSERT_TRUE(door.WaitDone(1));
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace mcp
