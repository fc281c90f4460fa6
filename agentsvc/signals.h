// SIGINT and SIGTERM as queued events, the way the serving runtime wants
// them: any number of subscribers, each a bounded queue that drops what it
// has no room for; with no subscriber a signal has its default effect.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace agentsvc {

// Must be called on the main thread before any other thread starts, so every
// thread inherits the blocked mask and only the hub's own thread takes the
// signals.
void InstallSignalHub();

// Subscribes a delivery function (it must not block); returns an id for
// Unsubscribe.
int SubscribeSignals(std::function<void(int)> deliver);
void UnsubscribeSignals(int id);

// Restores the default handling of SIGINT and SIGTERM, then sends SIGTERM
// to this process, which ends it at once.
[[noreturn]] void TerminateSelf();

// A bounded queue of signal numbers with a done notice: what the shutdown
// wait and the second-signal watcher read.
class SignalQueue {
 public:
  explicit SignalQueue(size_t capacity) : cap_(capacity) {}
  // Non-blocking: a full queue drops the signal.
  void Offer(int sig);
  // Waits for a signal; returns 0 once Done has been called and nothing is queued.
  int Take();
  // Whether a signal is queued, without taking it or waiting.
  bool Pending();
  void Done();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<int> q_;
  size_t cap_;
  bool done_ = false;
};

// The start as the second-signal watcher sees it: the step that runs, and
// whether the start is over. A signal during the start stops it at the next
// step; a step that does not end soon after the signal (one waiting on a
// lock, a file or a peer) does not hold the agent: the watcher ends the
// process.
class StartSteps {
 public:
  // The named step begins.
  void Begin(std::string_view step);
  // The start is over: the agent serves, or it returns.
  void End();
  // Waits up to limit for the start to be over; false when it is not, with
  // the step that was running then.
  bool WaitEnd(std::chrono::milliseconds limit, std::string* step);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string step_;
  bool over_ = false;
};

}  // namespace agentsvc
