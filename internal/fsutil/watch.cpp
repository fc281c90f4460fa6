#include "internal/fsutil/watch.h"

#include <limits>

#include <sys/resource.h>

namespace fsutil {

bool Watch::Changed() const {
  // Under the lock, so that a word one caller takes from the kernel is kept
  // before any other caller can ask and find nothing pending.
  std::lock_guard lock(mu_);
  if (!changed_) changed_ = poll();
  return changed_;
}

namespace {

// The descriptors every watch of this process holds together.
std::atomic<size_t> heldByWatches{0};

// A quarter of the descriptors this process may open.
size_t share() {
  struct rlimit rl;
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  if (rl.rlim_cur == RLIM_INFINITY) return std::numeric_limits<size_t>::max();
  return static_cast<size_t>(rl.rlim_cur / 4);
}

}  // namespace

bool TakeShare(std::atomic<size_t>& held, size_t n, size_t cap) {
  size_t now = held.load(std::memory_order_relaxed);
  do {
    if (n > cap || now > cap - n) return false;
  } while (!held.compare_exchange_weak(now, now + n, std::memory_order_relaxed));
  return true;
}

bool Watch::Reserve(size_t n) {
  if (!HoldsDescriptors()) return true;
  if (!TakeShare(heldByWatches, n, share())) return false;
  share_.n += n;
  return true;
}

Watch::Share::~Share() {
  if (n != 0) heldByWatches.fetch_sub(n, std::memory_order_relaxed);
}

}  // namespace fsutil
