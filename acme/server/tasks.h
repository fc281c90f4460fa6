// The server's task loop: one thread running an event loop until Stop.
// Validations and issues run on it as chains of asynchronous steps, so any
// number of them share that one thread and none blocks it.
#pragma once

#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "acme/server/server.h"

namespace acmeserver {

class taskLoop {
 public:
  taskLoop() {
    ctx_.emplace(1);
    work_.emplace(boost::asio::make_work_guard(*ctx_));
    thread_ = std::thread([this] { run(); });
  }
  ~taskLoop() {
    Stop();
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();  // the loop's own last step; it ends when that returns
      return;
    }
    thread_.join();
    ctx_.reset();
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
    if (thread_.get_id() == std::this_thread::get_id()) return;  // a step asked; the destructor finishes
    if (thread_.joinable()) thread_.join();
    ctx_.reset();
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
  std::thread thread_;
};

}  // namespace acmeserver
