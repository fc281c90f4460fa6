// Readings of files kept in memory while none of the files they came from
// changed: a caller that finds the files as they were gets the reading it
// had, with no read and no parse. Each reading is keyed (by its directory),
// and only a few keys are kept, the least recently used going first: a
// process reads one of each, its tests a few at a time.
//
// A change shows when it moves a recorded identity (fileid.h) or the
// kernel's watch tells of it (watch.h), whichever process made it. One kind
// does not show while it lasts: bytes stored through a shared memory
// mapping of a file (mmap with MAP_SHARED) reach the file with no write
// call, which inotify never reports (inotify(7)) and no watch need hear of
// as it happens, and need move neither its size nor its times. A kept
// reading then holds until another change to its files shows (under the
// kernel's watch, the writer closing a descriptor it opened for writing is
// one): what changes the trust store, the certificate store, the authority
// or the pidfiles this way is seen late.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "internal/base/error.h"
#include "internal/fsutil/fileid.h"

namespace fsutil {

// At most max values by key, the least recently found or put going first
// when one more is put. Not locked: its owner locks.
template <class Key, class V>
class FewByKey {
 public:
  explicit FewByKey(size_t max) : max_(max) {}

  // The value kept for key, now the most recently used; null when none.
  const V* Find(const Key& key) {
    auto it = byKey_.find(key);
    if (it == byKey_.end()) return nullptr;
    it->second.used = ++uses_;
    return &it->second.value;
  }
  void Put(const Key& key, V value) {
    byKey_[key] = Slot{std::move(value), ++uses_};
    if (byKey_.size() <= max_) return;
    auto oldest = byKey_.begin();
    for (auto it = byKey_.begin(); it != byKey_.end(); ++it) {
      if (it->second.used < oldest->second.used) oldest = it;
    }
    byKey_.erase(oldest);
  }
  void Erase(const Key& key) { byKey_.erase(key); }

 private:
  struct Slot {
    V value;
    uint64_t used = 0;
  };
  const size_t max_;
  uint64_t uses_ = 0;
  std::map<Key, Slot> byKey_;
};

template <class T>
class Kept {
 public:
  explicit Kept(size_t maxKeys) : byKey_(maxKeys) {}

  // The reading kept for key while every file it watched is unchanged;
  // else watch(w) records the identities of what read() will read, before
  // it reads, and read() makes a new reading. A new reading is kept only
  // when it and its watch succeeded and no recorded time is too recent to
  // show a change; an error is never kept.
  template <class Watch, class Read>
  base::Result<std::shared_ptr<const T>> Get(const std::string& key, Watch watch, Read read) {
    return Get(key, watch, read, [](const T&) { return true; });
  }
  // The same, where keepable(value) also says whether a reading may be
  // kept: false for one that holds a failure the files do not explain (a
  // read that failed for want of memory or descriptors, say), which the
  // next call should try again.
  template <class Watch, class Read, class Keepable>
  base::Result<std::shared_ptr<const T>> Get(const std::string& key, Watch watch, Read read,
                                             Keepable keepable) {
    std::shared_ptr<const Reading> last;
    {
      std::lock_guard lock(mu_);
      if (auto found = byKey_.Find(key)) last = *found;
    }
    if (last && last->watched.Unchanged()) return std::shared_ptr<const T>(last, &last->value);

    const timespec at = WallNow();
    auto fresh = std::make_shared<Reading>();
    const bool watched = watch(fresh->watched);
    base::Result<T> value = read();
    reads_.fetch_add(1, std::memory_order_relaxed);
    const bool keep = value.ok() && watched && fresh->watched.Settled(at) && keepable(*value);
    if (value.ok()) fresh->value = std::move(*value);
    // Best effort: without the kernel's watch each check stats every file.
    if (keep) fresh->watched.WatchByKernel();

    std::lock_guard lock(mu_);
    if (keep) {
      byKey_.Put(key, fresh);
    } else {
      byKey_.Erase(key);
    }
    if (!value.ok()) return value.error();
    return std::shared_ptr<const T>(fresh, &fresh->value);
  }

  // How many readings were made, for tests that show a kept one was used.
  uint64_t Reads() const { return reads_.load(std::memory_order_relaxed); }
  // Whether a reading is kept for key and its checks ask the kernel's watch
  // (Watched::WatchByKernel), for tests that show which way it is checked.
  bool KernelWatched(const std::string& key) {
    std::lock_guard lock(mu_);
    auto found = byKey_.Find(key);
    return found && (*found)->watched.KernelWatched();
  }

 private:
  struct Reading {
    T value;
    Watched watched;
  };
  std::mutex mu_;
  FewByKey<std::string, std::shared_ptr<const Reading>> byKey_;
  std::atomic<uint64_t> reads_{0};
};

// Answers about one path each (whether a directory is there, say), kept
// while the path has the identity it had and, while it is absent, the
// directories it would appear in: a question asked at every call then
// costs no look at the disk while nothing changed.
class KeptPathAnswers {
 public:
  // What a check found, and whether the files explain it: an answer they
  // do not (a stat refused for want of memory, say) is asked again at the
  // next call.
  struct Answer {
    base::Error err;
    bool keep = true;
  };

  explicit KeptPathAnswers(size_t maxKeys) : kept_(maxKeys) {}

  // The answer check() gives about path.
  template <class Check>
  base::Error Get(const std::string& path, Check check) {
    auto got = kept_.Get(
        path, [&](Watched& w) { return w.AddAwaited(path); },
        [&]() -> base::Result<Answer> { return check(); }, [](const Answer& a) { return a.keep; });
    if (!got.ok()) return got.error();
    return (*got)->err;
  }

 private:
  Kept<Answer> kept_;
};

}  // namespace fsutil
