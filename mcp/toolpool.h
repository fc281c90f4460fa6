// The threads that run tools. Tools may wait for a long time (a command, a
// lock, a slow host), so they never run on the network threads, which must
// go on serving health checks, pings, new sessions and event streams. The
// pool is bounded: a fixed number of workers, and a bounded queue of calls
// waiting for one; past that a call is refused at once.
//
// A hand-off costs little: the queue is a ring allocated once; a worker that
// finishes a call takes the next one without sleeping; a sleeping worker is
// woken only when no worker is already on its way to the queue, and the one
// that slept last goes first, so the others stay asleep and a quick tool
// keeps being served by the same warm thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <semaphore.h>
#include <vector>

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
  // A worker's place, kept by the state for as long as any thread holds it,
  // so that waking a worker never touches memory its thread may have let go.
  //
  // A worker sleeps on a semaphore of its own: posting it costs a system
  // call only when the worker is asleep, and the worker wakes holding no
  // lock, so nothing else has to be woken after it.
  struct Worker {
    Worker();
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;
    void Wake();
    void Sleep();
    sem_t sem;
    Worker* nextIdle = nullptr;  // the idle stack
  };
  struct State {
    State(size_t workers, size_t capacity) : places(workers), ring(capacity) {}
    std::mutex mu;
    std::vector<Worker> places;  // one per thread that may start; never moved
    // The queued jobs: a ring of running + queued at most.
    std::vector<std::function<void()>> ring;
    size_t head = 0;
    size_t queued = 0;
    Worker* idle = nullptr;  // asleep, the last to sleep on top
    size_t threads = 0;      // started, and not yet ended
    size_t running = 0;      // running a job
    size_t looking = 0;      // awake and about to look at the queue
    // Workers whose job just returned, on their way back to the queue: a
    // job submitted meanwhile needs no other worker woken for it.
    std::atomic<size_t> finishing{0};
    bool stopped = false;

    std::function<void()> pop();
    // With a job queued and nobody on the way to it: the worker to wake
    // (nullptr when a new thread is to start instead, or none is free),
    // counted as looking. Called with mu held.
    Worker* wakeOne(bool& start);
  };
  static void work(std::shared_ptr<State> st, Worker* me);
  static void wake(const std::shared_ptr<State>& st, Worker* w, bool start);

  const size_t workers_;
  const size_t queue_;
  // Shared with the workers, which outlive the pool while a tool runs.
  std::shared_ptr<State> st_;
};

}  // namespace mcp
