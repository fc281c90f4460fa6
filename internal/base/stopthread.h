// A thread that is asked to stop and joined when its owner lets it go, and
// the flag it is asked through, which it reads and waits on. The program's
// own, because the C++ library of the oldest FreeBSD release it builds on
// (libc++ 13) has no std::jthread or std::stop_token.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

namespace base {

// Set once, never cleared; setting it wakes every thread waiting on it.
class StopFlag {
 public:
  void Request() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
  }
  bool Requested() const {
    std::lock_guard lock(mu_);
    return stop_;
  }
  // Waits until deadline or until a stop is requested, whichever comes
  // first; whether a stop was requested.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, deadline, [this] { return stop_; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stop_ = false;
};

class StoppingThread;

// What a StoppingThread runs: anything called as f(const StopFlag&), but
// not a StoppingThread itself, of any kind, which picks the copy (deleted)
// or the move instead.
template <class F>
concept StopRunnable = !std::is_same_v<std::remove_cvref_t<F>, StoppingThread> &&
                       std::is_invocable_v<std::decay_t<F>&, const StopFlag&>;

// Runs f(const StopFlag&) on a thread of its own. Destroying it, or moving
// another into it, asks the thread it holds to stop and waits for it to
// end; one made empty (default, or moved from) holds none. So neither is
// done under a lock the thread might wait for, nor under one that others
// should not wait on while it ends: under the lock, swap the thread out
// into a local (Swap, or move it into an empty one), and let the local go
// after the lock.
class StoppingThread {
 public:
  StoppingThread() = default;
  template <StopRunnable F>
  explicit StoppingThread(F&& f)
      : stop_(std::make_shared<StopFlag>()), thread_([f = std::forward<F>(f), stop = stop_]() mutable {
          f(static_cast<const StopFlag&>(*stop));
        }) {}
  StoppingThread(const StoppingThread&) = delete;
  StoppingThread& operator=(const StoppingThread&) = delete;
  StoppingThread(StoppingThread&&) noexcept = default;
  // Stops and joins the thread this held, as destroying it would.
  StoppingThread& operator=(StoppingThread&& other) noexcept {
    if (this != &other) {
      stopAndJoin();
      stop_ = std::move(other.stop_);
      thread_ = std::move(other.thread_);
    }
    return *this;
  }
  // Exchanges the threads held, stopping neither.
  void Swap(StoppingThread& other) noexcept {
    stop_.swap(other.stop_);
    thread_.swap(other.thread_);
  }
  ~StoppingThread() { stopAndJoin(); }

  // Asks the thread to stop and returns without waiting.
  void RequestStop() {
    if (stop_) stop_->Request();
  }
  // Waits for the thread to end; nothing when it holds none. Not from the
  // thread itself.
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  void stopAndJoin() {
    RequestStop();
    Join();
  }

  std::shared_ptr<StopFlag> stop_;  // before thread_: the thread reads it from its start
  std::thread thread_;
};

}  // namespace base
