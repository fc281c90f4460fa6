#include "mcp/toolpool.h"

#include <cerrno>
#include <system_error>
#include <thread>

namespace mcp {

ToolPool::ToolPool(size_t workers, size_t queue)
    : workers_(workers > 0 ? workers : kDefaultToolWorkers),
      queue_(queue > 0 ? queue : kDefaultToolQueue),
      st_(std::make_shared<State>(workers_, workers_ + queue_)) {}

ToolPool::Worker::Worker() { ::sem_init(&sem, 0, 0); }

ToolPool::Worker::~Worker() { ::sem_destroy(&sem); }

void ToolPool::Worker::Wake() { ::sem_post(&sem); }

void ToolPool::Worker::Sleep() {
  while (::sem_wait(&sem) != 0 && errno == EINTR) {
  }
}

std::function<void()> ToolPool::State::pop() {
  std::function<void()> job = std::move(ring[head]);
  ring[head] = nullptr;
  head = (head + 1) % ring.size();
  --queued;
  return job;
}

ToolPool::Worker* ToolPool::State::wakeOne(bool& start) {
  start = false;
  if (queued == 0 || looking > 0 || finishing.load(std::memory_order_acquire) > 0) return nullptr;
  if (idle) {
    Worker* w = idle;
    idle = w->nextIdle;
    w->nextIdle = nullptr;
    ++looking;
    return w;
  }
  // Workers start as they are first needed and then stay.
  if (threads < places.size()) {
    start = true;
    ++looking;
    return &places[threads++];
  }
  return nullptr;
}

void ToolPool::wake(const std::shared_ptr<State>& st, Worker* w, bool start) {
  if (!w) return;
  if (!start) {
    // After the lock is let go, so that the worker does not wake into it.
    w->Wake();
    return;
  }
  try {
    std::thread(work, st, w).detach();
  } catch (const std::system_error&) {
    // No thread to be had now: the job waits for a worker that is.
    std::lock_guard lock(st->mu);
    --st->looking;
    --st->threads;
  }
}

bool ToolPool::TrySubmit(std::function<void()> job) {
  Worker* w = nullptr;
  bool start = false;
  {
    std::lock_guard lock(st_->mu);
    if (st_->stopped) return false;
    if (st_->running + st_->queued >= workers_ + queue_) return false;
    st_->ring[(st_->head + st_->queued) % st_->ring.size()] = std::move(job);
    ++st_->queued;
    w = st_->wakeOne(start);
  }
  wake(st_, w, start);
  return true;
}

size_t ToolPool::Load() const {
  std::lock_guard lock(st_->mu);
  return st_->running + st_->queued;
}

void ToolPool::Stop() {
  std::vector<std::function<void()>> dropped;
  std::vector<Worker*> sleepers;
  {
    std::lock_guard lock(st_->mu);
    if (st_->stopped) return;
    st_->stopped = true;
    while (st_->queued > 0) dropped.push_back(st_->pop());
    for (Worker* w = st_->idle; w; w = w->nextIdle) {
      ++st_->looking;
      sleepers.push_back(w);
    }
    st_->idle = nullptr;
  }
  for (Worker* w : sleepers) w->Wake();
  // Dropped outside the lock: what a job holds (a connection waiting for
  // its answer) is let go here.
  dropped.clear();
}

void ToolPool::work(std::shared_ptr<State> st, Worker* me) {
  std::unique_lock lock(st->mu);
  // Counted as looking by whoever started or woke this worker.
  for (;;) {
    if (st->stopped) break;
    if (st->queued == 0) {
      --st->looking;
      me->nextIdle = st->idle;
      st->idle = me;
      lock.unlock();
      me->Sleep();
      lock.lock();
      continue;
    }
    std::function<void()> job = st->pop();
    --st->looking;
    ++st->running;
    // More waiting and nobody else on the way: one more worker for them,
    // so that a job never waits behind a tool that takes its time.
    bool start = false;
    Worker* next = st->wakeOne(start);
    lock.unlock();
    wake(st, next, start);
    job();
    job = nullptr;
    st->finishing.fetch_add(1, std::memory_order_release);
    lock.lock();
    st->finishing.fetch_sub(1, std::memory_order_relaxed);
    --st->running;
    ++st->looking;
  }
  --st->looking;
  --st->threads;
}

}  // namespace mcp
