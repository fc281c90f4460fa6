/*
 * Turns SIGINT and SIGTERM into calls made on one detached thread, which waits for them with
 * sigwait and passes each to the subscribed functions. InstallSignalHub blocks both signals first,
 * and threads started later inherit that mask. SignalQueue can carry a signal on to a thread that
 * waits for it, and StartSteps lets a watcher wait a limited time for the start to end.
 */
#include "agentsvc/signals.h"

#include <csignal>
#include <cstdlib>
#include <map>
#include <pthread.h>
#include <thread>
#include <unistd.h>

namespace agentsvc {

namespace {

struct Hub {
  std::mutex mu;
  std::map<int, std::function<void(int)>> subs;
  int next = 1;
};

Hub& hub() {
  static Hub h;
  return h;
}

sigset_t shutdownSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

void restoreDefault(int sig) {
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  ::sigaction(sig, &sa, nullptr);
}

[[noreturn]] void dieBy(int sig) {
  restoreDefault(SIGINT);
  restoreDefault(SIGTERM);
  // raise targets the calling thread, and there the signal may still be blocked; without this it
  // would stay pending and not end the process.
  sigset_t set = shutdownSignals();
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  std::_Exit(128 + sig);  // not reached
}

}  // namespace

void InstallSignalHub() {
  sigset_t set = shutdownSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    for (;;) {
      int sig = 0;
      if (::sigwait(&set, &sig) != 0) continue;
      // Held during delivery, so a function is not running once UnsubscribeSignals returns. A
      // function that itself subscribes or unsubscribes would deadlock.
      std::lock_guard lock(hub().mu);
      if (hub().subs.empty()) dieBy(sig);  // nobody listens: the default effect
      for (auto& [_, deliver] : hub().subs) deliver(sig);
    }
  }).detach();
}

int SubscribeSignals(std::function<void(int)> deliver) {
  std::lock_guard lock(hub().mu);
  int id = hub().next++;
  hub().subs.emplace(id, std::move(deliver));
  return id;
}

void UnsubscribeSignals(int id) {
  std::lock_guard lock(hub().mu);
  hub().subs.erase(id);
}

void TerminateSelf() { dieBy(SIGTERM); }

void SignalQueue::Offer(int sig) {
  {
    std::lock_guard lock(mu_);
    if (q_.size() >= cap_) return;
    q_.push_back(sig);
  }
  cv_.notify_all();
}

int SignalQueue::Take() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !q_.empty() || done_; });
  // Signals queued before Done are still handed out first.
  if (q_.empty()) return 0;
  int sig = q_.front();
  q_.pop_front();
  return sig;
}

bool SignalQueue::Pending() {
  std::lock_guard lock(mu_);
  return !q_.empty();
}

void SignalQueue::Done() {
  {
    std::lock_guard lock(mu_);
    done_ = true;
  }
  cv_.notify_all();
}

void StartSteps::Begin(std::string_view step) {
  std::lock_guard lock(mu_);
  step_ = step;
}

void StartSteps::End() {
  {
    std::lock_guard lock(mu_);
    over_ = true;
  }
  cv_.notify_all();
}

bool StartSteps::WaitEnd(std::chrono::milliseconds limit, std::string* step) {
  std::unique_lock lock(mu_);
  if (cv_.wait_for(lock, limit, [&] { return over_; })) return true;
  if (step != nullptr) *step = step_;
  return false;
}

}  // namespace agentsvc
