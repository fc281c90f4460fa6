// The store's listing kept in memory while none of its files changed, so
// cert.list reads and parses no certificate on a call that finds the store
// as it was. Entries come and go by whole-directory renames and files are
// replaced by atomic renames, so every change shows in the identity of the
// store directory, an entry's directory or one of its files.
#include <atomic>
#include <map>
#include <mutex>

#include "internal/fsutil/files.h"
#include "internal/fsutil/identity.h"
#include "pki/certstore/store.h"

namespace certstore {

namespace {

constexpr const char* kEntryFiles[] = {kMetaFile, kCertFile, kChainFile, kKeyFile};

// A process lists one store; its tests a few at a time.
constexpr size_t kMaxKept = 8;

struct Reading {
  Listing listing;
  fsutil::Watched watched;
};

struct Cache {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<const Reading>> byDir;
};

Cache& cache() {
  static Cache c;
  return c;
}

std::atomic<uint64_t> reads{0};

// Records the identity of everything List reads, before it reads it; false
// when one cannot be had, and the reading is then not kept.
bool watch(const std::string& dir, fsutil::Watched& w) {
  if (!w.Add(dir)) return false;
  if (!w.entries().back().second.present) return true;
  auto names = entryNames(dir);
  if (!names.ok()) return false;
  for (const auto& n : *names) {
    const std::string d = fsutil::Join(dir, n);
    if (!w.Add(d)) return false;
    for (const char* f : kEntryFiles) {
      if (!w.Add(fsutil::Join(d, f))) return false;
    }
  }
  return true;
}

}  // namespace

base::Result<std::shared_ptr<const Listing>> Store::Current() const {
  std::shared_ptr<const Reading> last;
  {
    std::lock_guard lock(cache().mu);
    if (auto it = cache().byDir.find(Dir); it != cache().byDir.end()) last = it->second;
  }
  if (last && last->watched.Unchanged()) return std::shared_ptr<const Listing>(last, &last->listing);

  const timespec at = fsutil::WallNow();
  auto fresh = std::make_shared<Reading>();
  const bool watched = watch(Dir, fresh->watched);
  auto listing = List();
  reads.fetch_add(1, std::memory_order_relaxed);
  const bool keep = listing.ok() && watched && fresh->watched.Settled(at);
  if (listing.ok()) fresh->listing = std::move(*listing);

  std::lock_guard lock(cache().mu);
  auto& byDir = cache().byDir;
  if (keep) {
    if (!byDir.contains(Dir) && byDir.size() >= kMaxKept) byDir.erase(byDir.begin());
    byDir[Dir] = fresh;
  } else {
    byDir.erase(Dir);
  }
  if (!listing.ok()) return listing.error();
  return std::shared_ptr<const Listing>(fresh, &fresh->listing);
}

uint64_t CurrentReads() { return reads.load(std::memory_order_relaxed); }

}  // namespace certstore
