// The server's task loops: threads running one event loop until Stop. The
// validations run on a loop of one thread as chains of asynchronous steps,
// so any number of them share that thread and none blocks it; the issues
// run on a loop of their own with a thread per processor (two to eight),
// so a signing holds up neither the validations nor the other signings.
#pragma once

#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "acme/server/server.h"

namespace acmeserver {

class taskLoop {
 public:
  explicit taskLoop(unsigned threads = 1) {
    if (threads == 0) threads = 1;
    ctx_.emplace(static_cast<int>(threads));
    work_.emplace(boost::asio::make_work_guard(*ctx_));
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
  }
  ~taskLoop() {
    Stop();
    bool own = false;
    for (auto& t : threads_) {
      if (!t.joinable()) continue;
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();  // the loop's own last step; it ends when that returns
        own = true;
      } else {
        t.join();
      }
    }
    if (!own) ctx_.reset();
  }
  taskLoop(const taskLoop&) = delete;
  taskLoop& operator=(const taskLoop&) = delete;

  // For the steps of the loop, which hand it on to what they start.
  Executor executor() { return ctx_->get_executor(); }

  // Runs fn on the loop; once the loop has stopped, fn is dropped at once.
  template <class Fn>
  void Post(Fn&& fn) {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    boost::asio::post(ctx_->get_executor(), std::forward<Fn>(fn));
  }

  // Ends the loop, waits for its thread and drops every step still pending
  // (what they hold, such as a request waiting for its answer, is released
  // here, while whoever serves the server is still there).
  void Stop() {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      stopped_ = true;
    }
    work_.reset();
    ctx_->stop();
    if (onLoop()) return;  // a step asked; the destructor finishes
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    ctx_.reset();
  }

  // Whether the caller is one of the loop's threads.
  bool onLoop() const {
    for (const auto& t : threads_) {
      if (t.get_id() == std::this_thread::get_id()) return true;
    }
    return false;
  }

 private:
  void run() {
    // A step that throws (memory ran out) costs that step, not the loop.
    for (;;) {
      try {
        ctx_->run();
        return;
      } catch (const std::exception&) {
      }
    }
  }

  std::mutex mu_;
  bool stopped_ = false;
  std::optional<boost::asio::io_context> ctx_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

}  // namespace acmeserver
