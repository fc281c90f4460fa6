// An http-01 responder listening on 127.0.0.1, for the tests and benchmarks
// that validate against a real listener (client.h's Responder answers in
// memory): a token it has an answer for is answered with it; any other
// request is held, its connection open and unanswered, until the responder
// goes (a target that never answers).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/fsutil/fd.h"

namespace acmeserver::testing {

class ListeningResponder {
 public:
  // Listens on port, or on a free one for 0.
  explicit ListeningResponder(uint16_t port = 0);
  ~ListeningResponder();
  ListeningResponder(const ListeningResponder&) = delete;
  ListeningResponder& operator=(const ListeningResponder&) = delete;

  // Why it could not listen; "" when it does.
  const std::string& error() const { return error_; }
  int port() const { return port_; }

  void Answer(const std::string& token, const std::string& body);
  // Waits (at most a minute) until n requests are held unanswered.
  bool Holding(size_t n);

 private:
  void serve();

  fsutil::Fd fd_;
  int port_ = 0;
  std::string error_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, std::string> answers_;
  std::vector<fsutil::Fd> held_;
  std::thread thread_;
};

}  // namespace acmeserver::testing
