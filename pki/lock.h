// The authority lock: an exclusive flock on ".lock" beside the authority
// directory, so one change of the authority runs at a time, across
// processes and across requests of one process alike.
#pragma once

#include <chrono>
#include <string>

#include "internal/base/error.h"
#include "internal/fsutil/fd.h"

namespace pki {

// A held lock. Calling it, or dropping it, releases the lock and closes the
// file.
class Unlock {
 public:
  Unlock() = default;
  explicit Unlock(fsutil::Fd fd) : fd_(std::move(fd)) {}
  Unlock(Unlock&&) noexcept = default;
  Unlock& operator=(Unlock&& o) noexcept;
  ~Unlock() { (*this)(); }

  void operator()();

 private:
  fsutil::Fd fd_;
};

// How long every caller waits for the lock.
inline constexpr std::chrono::seconds kLockWait{60};

// Takes the lock on dir's parent/.lock (making the parent and the file, mode
// 0700 and 0600, when missing), trying every 100 ms until wait has passed; a
// wait of zero tries once.
base::Result<Unlock> Lock(const std::string& dir, std::chrono::milliseconds wait);

}  // namespace pki
