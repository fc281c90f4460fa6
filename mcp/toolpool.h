// The threads that run tools. Tools may wait for a long time (a command, a
// lock, a slow host), so they never run on the network threads, which must
// go on serving health checks, pings, new sessions and event streams. The
// pool is bounded: a fixed number of workers, and a bounded queue of calls
// waiting for one; past that a call is refused at once.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace mcp {

// The pool's size when the settings leave it at 0.
inline constexpr size_t kDefaultToolWorkers = 32;
inline constexpr size_t kDefaultToolQueue = 64;
// Refusals of calls the pool had no room for that may wait for their audit
// line off the network threads at once.
inline constexpr size_t kRefusalQueue = 256;

class ToolPool {
 public:
  // workers and queue of 0 take the defaults above.
  ToolPool(size_t workers, size_t queue);
  ~ToolPool() { Stop(); }
  ToolPool(const ToolPool&) = delete;
  ToolPool& operator=(const ToolPool&) = delete;

  // Runs job on a worker, now or once one is free. False, with the job
  // dropped, when every worker is busy and the queue is full, or after Stop.
  bool TrySubmit(std::function<void()> job);

  // Drops the queued jobs and lets the running ones finish on their own:
  // nothing waits for a tool. Later calls do nothing.
  void Stop();

  // Jobs running or waiting for a worker.
  size_t Load() const;

  size_t workers() const { return workers_; }
  size_t queue() const { return queue_; }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> jobs;
    size_t threads = 0;  // started, and not yet ended
    size_t idle = 0;     // waiting for a job
    size_t running = 0;  // running a job
    bool stopped = false;
  };
  static void work(std::shared_ptr<State> st);

  const size_t workers_;
  const size_t queue_;
  // Shared with the workers, which outlive the pool while a tool runs.
  std::shared_ptr<State> st_ = std::make_shared<State>();
};

}  // namespace mcp
