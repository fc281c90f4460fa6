#include "internal/fsutil/watch.h"

#include <sys/resource.h>

namespace fsutil {

bool Watch::Changed() const {
  // Under the lock, so that a word one caller takes from the kernel is kept
  // before any other caller can ask and find nothing pending.
  std::lock_guard lock(mu_);
  if (!changed_) changed_ = poll();
  return changed_;
}

bool Watch::Affords(size_t n) {
  if (!HoldsDescriptors()) return true;
  struct rlimit rl;
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return false;
  return rl.rlim_cur == RLIM_INFINITY || n <= rl.rlim_cur / 4;
}

}  // namespace fsutil
