// A named pipe put in a file's place, as an adversary swaps one in under a
// reader that looked at the file a moment before: a reader that opens it
// and waits for a writer, or reads it and waits for the end, would wait
// for good. A test asks whether its step finished without such a wait, and
// lets a stuck reader go when it did not, so the test fails instead of
// hanging.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

namespace testsupport {

class PipeInPlace {
 public:
  // A pipe for path, put there by Put. With content, a writer holds the
  // pipe open with content waiting in it (opening does not wait, reading to
  // the end does); without, no writer comes (opening for reading waits for
  // one).
  explicit PipeInPlace(std::string path, std::string content = "");
  ~PipeInPlace();
  PipeInPlace(const PipeInPlace&) = delete;
  PipeInPlace& operator=(const PipeInPlace&) = delete;

  // Replaces the file with the pipe; from any thread, once.
  void Put();

  // Runs step on a thread of its own; whether it returned within limit.
  // When it did not, the pipe lets its reader go (the writer comes, or
  // leaves) until the step returns, so this always returns.
  bool Finishes(const std::function<void()>& step,
                std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  void release();

  const std::string path_;
  const std::string content_;
  std::atomic<bool> put_{false};
  std::atomic<int> writer_{-1};
};

}  // namespace testsupport
