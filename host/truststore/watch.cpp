#include "host/truststore/watch.h"

namespace truststore {

bool Watch::Changed() const {
  // Under the lock, so that a word one caller takes from the kernel is kept
  // before any other caller can ask and find nothing pending.
  std::lock_guard lock(mu_);
  if (!changed_) changed_ = poll();
  return changed_;
}

}  // namespace truststore
