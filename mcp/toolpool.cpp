#include "mcp/toolpool.h"

#include <thread>

namespace mcp {

ToolPool::ToolPool(size_t workers, size_t queue)
    : workers_(workers > 0 ? workers : kDefaultToolWorkers), queue_(queue > 0 ? queue : kDefaultToolQueue) {}

bool ToolPool::TrySubmit(std::function<void()> job) {
  std::unique_lock lock(st_->mu);
  if (st_->stopped) return false;
  if (st_->running + st_->jobs.size() >= workers_ + queue_) return false;
  st_->jobs.push_back(std::move(job));
  // Workers start as they are first needed and then stay: one more when
  // the queue is longer than the workers free or starting can take.
  if (st_->jobs.size() > st_->threads - st_->running && st_->threads < workers_) {
    ++st_->threads;
    std::thread(work, st_).detach();
  }
  st_->cv.notify_one();
  return true;
}

size_t ToolPool::Load() const {
  std::lock_guard lock(st_->mu);
  return st_->running + st_->jobs.size();
}

void ToolPool::Stop() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(st_->mu);
    if (st_->stopped) return;
    st_->stopped = true;
    dropped.swap(st_->jobs);
  }
  st_->cv.notify_all();
  // Dropped outside the lock: what a job holds (a connection waiting for
  // its answer) is let go here.
  dropped.clear();
}

void ToolPool::work(std::shared_ptr<State> st) {
  std::unique_lock lock(st->mu);
  for (;;) {
    ++st->idle;
    st->cv.wait(lock, [&] { return st->stopped || !st->jobs.empty(); });
    --st->idle;
    if (st->stopped) break;
    std::function<void()> job = std::move(st->jobs.front());
    st->jobs.pop_front();
    ++st->running;
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
    --st->running;
  }
  --st->threads;
}

}  // namespace mcp
