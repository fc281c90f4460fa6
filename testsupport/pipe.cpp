#include "testsupport/pipe.h"

#include <fcntl.h>
#include <future>
#include <thread>
#include <unistd.h>

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace testsupport {

PipeInPlace::PipeInPlace(std::string path, std::string content)
    : path_(std::move(path)), content_(std::move(content)) {}

PipeInPlace::~PipeInPlace() {
  if (int w = writer_.exchange(-1); w >= 0) ::close(w);
}

void PipeInPlace::Put() {
  ::unlink(path_.c_str());
  EXPECT_EQ(::mkfifo(path_.c_str(), 0644), 0) << path_;
  if (!content_.empty()) {
    // Read and write: the open does not wait for a reader, and the pipe's
    // buffer (16 KiB or more) takes a small list.
    int w = ::open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(w, 0) << path_;
    if (w >= 0) {
      EXPECT_EQ(::write(w, content_.data(), content_.size()), static_cast<ssize_t>(content_.size()));
    }
    writer_ = w;
  }
  put_ = true;
}

void PipeInPlace::release() {
  if (!put_) return;
  if (int w = writer_.exchange(-1); w >= 0) {
    // The held writer goes: a reader waiting for the end gets it.
    ::close(w);
    return;
  }
  // A writer comes and goes: a reader waiting in its open is let through.
  // (With no reader there, the open fails and nothing happens.)
  int w = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (w >= 0) ::close(w);
}

bool PipeInPlace::Finishes(const std::function<void()>& step, std::chrono::milliseconds limit) {
  std::promise<void> done;
  auto finished = done.get_future();
  std::thread t([&] {
    step();
    done.set_value();
  });
  bool inTime = finished.wait_for(limit) == std::future_status::ready;
  while (finished.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) release();
  t.join();
  return inTime;
}

}  // namespace testsupport
