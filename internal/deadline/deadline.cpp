/*
 * Implements contexts as shared states, each parent holding weak links to its children.
 * Cancellation is pushed down those links and wakes sleepers, while expiry is noticed only when a
 * call compares the clock with the deadline. A child takes over its parent's earlier deadline, so
 * expiry needs no pushing.
 */
#include "internal/deadline/deadline.h"

#include <condition_variable>
#include <mutex>
#include <vector>

namespace deadline {

const base::Error ErrExpired = base::Error::New("the time allowed for this ran out");
const base::Error ErrCancelled = base::Error::New("this was cancelled");

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  // Fixed in derive before the Context is handed out, which is why Deadline reads it without mu.
  std::optional<Clock::time_point> at;
  base::Error err;                             // set once, never changed
  std::vector<std::weak_ptr<State>> children;  // ended with this one

  // Ends the state with err unless it has ended already, then its children.
  static void end(const std::shared_ptr<State>& s, const base::Error& err) {
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard lock(s->mu);
      // An expired state returns without visiting its children; their deadlines are no later than
      // its own.
      if (s->err) return;
      s->err = err;
      // Taken out under the lock but ended after its release, so two states' locks are never held
      // together.
      kids.swap(s->children);
    }
    s->cv.notify_all();
    for (auto& w : kids) {
      if (auto k = w.lock()) end(k, err);
    }
  }

  // The error, noting an expiry the first time it is seen. Called with mu
  // held.
  base::Error errLocked(Clock::time_point now) {
    if (!err && at && now >= *at) err = ErrExpired;
    return err;
  }
};

Context::Context() = default;

Context Context::derive(const Context& parent, std::optional<Clock::time_point> at) {
  auto s = std::make_shared<State>();
  if (parent.s_) {
    // Held across the check and the push_back, so a parent's Cancel cannot slip between them and
    // miss the child.
    std::lock_guard lock(parent.s_->mu);
    // With 2 s left in the parent, a child asking for 5 s gets 2 s.
    if (parent.s_->at && (!at || *parent.s_->at < *at)) at = parent.s_->at;
    if (auto e = parent.s_->errLocked(Clock::now())) {
      s->err = e;
    } else {
      // Forget children that are gone, so a long-lived parent does not grow.
      auto& kids = parent.s_->children;
      std::erase_if(kids, [](const std::weak_ptr<State>& w) { return w.expired(); });
      kids.push_back(s);
    }
  }
  s->at = at;
  return Context(std::move(s));
}

Context Context::WithTimeout(const Context& parent, std::chrono::nanoseconds d) {
  return derive(parent, Clock::now() + std::chrono::duration_cast<Clock::duration>(d));
}

Context Context::WithCancel(const Context& parent) { return derive(parent, std::nullopt); }

void Context::Cancel() const {
  if (s_) State::end(s_, ErrCancelled);
}

base::Error Context::Err() const {
  if (!s_) return {};
  std::lock_guard lock(s_->mu);
  return s_->errLocked(Clock::now());
}

std::optional<Clock::time_point> Context::Deadline() const {
  if (!s_) return std::nullopt;
  return s_->at;
}

std::chrono::milliseconds Context::Left(std::chrono::milliseconds cap) const {
  if (!s_) return cap;
  auto now = Clock::now();
  std::lock_guard lock(s_->mu);
  if (s_->errLocked(now)) return std::chrono::milliseconds(0);
  if (!s_->at) return cap;
  // Never negative, as errLocked has just tested the same now against the deadline.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*s_->at - now);
  return std::min(left, cap);
}

base::Error Context::Sleep(std::chrono::nanoseconds d) const {
  auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(d);
  if (!s_) {
    // Nothing can end this context: a plain wait.
    std::mutex mu;
    std::condition_variable cv;
    std::unique_lock lock(mu);
    // Loops because a condition variable may wake without cause.
    while (cv.wait_until(lock, until) != std::cv_status::timeout) {
    }
    return {};
  }
  std::unique_lock lock(s_->mu);
  if (s_->at && *s_->at < until) until = *s_->at;
  for (;;) {
    auto now = Clock::now();
    // Tested before until, so a sleep cut short by the deadline returns ErrExpired, not success.
    if (auto e = s_->errLocked(now)) return e;
    if (now >= until) return {};
    s_->cv.wait_until(lock, until);
  }
}

}  // namespace deadline
