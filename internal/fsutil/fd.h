// One owned file descriptor. Descriptors never travel as bare ints between
// owners: whoever holds the Fd closes it, exactly once.
#pragma once

#include <unistd.h>

namespace fsutil {

class Fd {
 public:
  Fd() = default;
  // Takes ownership of fd (-1 for none).
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }

  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

  // Gives up ownership without closing; the caller closes what it got.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

  // Closes the owned descriptor, if any, and takes fd instead. A close that
  // reports EINTR is not retried: the descriptor is gone on the platforms we
  // run on, and a retry could close a number another thread just received.
  void reset(int fd = -1) {
    if (fd_ >= 0 && fd_ != fd) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace fsutil
