// Readings of files kept in memory while none of the files they came from
// changed: a caller that finds the files as they were gets the reading it
// had, with no read and no parse. Each reading is keyed (by its directory),
// and only a few keys are kept: a process reads one of each, its tests a
// few at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "internal/base/error.h"
#include "internal/fsutil/identity.h"

namespace fsutil {

template <class T>
class Kept {
 public:
  explicit Kept(size_t maxKeys) : max_(maxKeys) {}

  // The reading kept for key while every file it watched is unchanged;
  // else watch(w) records the identities of what read() will read, before
  // it reads, and read() makes a new reading. A new reading is kept only
  // when it and its watch succeeded and no recorded time is too recent to
  // show a change; an error is never kept.
  template <class Watch, class Read>
  base::Result<std::shared_ptr<const T>> Get(const std::string& key, Watch watch, Read read) {
    std::shared_ptr<const Reading> last;
    {
      std::lock_guard lock(mu_);
      if (auto it = byKey_.find(key); it != byKey_.end()) last = it->second;
    }
    if (last && last->watched.Unchanged()) return std::shared_ptr<const T>(last, &last->value);

    const timespec at = WallNow();
    auto fresh = std::make_shared<Reading>();
    const bool watched = watch(fresh->watched);
    base::Result<T> value = read();
    reads_.fetch_add(1, std::memory_order_relaxed);
    const bool keep = value.ok() && watched && fresh->watched.Settled(at);
    if (value.ok()) fresh->value = std::move(*value);

    std::lock_guard lock(mu_);
    if (keep) {
      if (!byKey_.contains(key) && byKey_.size() >= max_) byKey_.erase(byKey_.begin());
      byKey_[key] = fresh;
    } else {
      byKey_.erase(key);
    }
    if (!value.ok()) return value.error();
    return std::shared_ptr<const T>(fresh, &fresh->value);
  }

  // How many readings were made, for tests that show a kept one was used.
  uint64_t Reads() const { return reads_.load(std::memory_order_relaxed); }

 private:
  struct Reading {
    T value;
    Watched watched;
  };
  const size_t max_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<const Reading>> byKey_;
  std::atomic<uint64_t> reads_{0};
};

}  // namespace fsutil
