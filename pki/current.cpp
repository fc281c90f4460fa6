#include "pki/current.h"

#include <atomic>
#include <map>
#include <mutex>

#include "internal/fsutil/files.h"
#include "internal/fsutil/identity.h"
#include "pki/files.h"

namespace pki {

namespace {

// The files of an authority directory that Open reads, and those of each
// retired intermediate.
constexpr const char* kAuthorityFiles[] = {"root.crt", "intermediate.crt", "intermediate.key", "root.key",
                                           "authority.json"};
constexpr const char* kRetiredFiles[] = {"intermediate.crt", "intermediate.key", "retired.json"};

// More retired intermediates than a rollover a year for a root's life
// ever leaves; past it a reading is not kept, so the watch stays bounded.
constexpr size_t kMaxRetiredWatched = 256;

// Kept for a few authority directories at most: a process has one, its
// tests a few at a time.
constexpr size_t kMaxKept = 8;

struct Reading {
  Authority authority;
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

// Records the identity of everything Open(dir) reads; false when one cannot
// be had, and the reading is then not kept.
bool watch(const std::string& dir, fsutil::Watched& w) {
  if (!w.Add(dir)) return false;
  if (!w.entries().back().second.present) return true;  // Open fails; nothing is kept
  for (const char* f : kAuthorityFiles) {
    if (!w.Add(fsutil::Join(dir, f))) return false;
  }
  const std::string retired = fsutil::Join(dir, "retired");
  if (!w.Add(retired)) return false;
  if (!w.entries().back().second.present) return true;
  auto names = listDir(retired);
  if (!names.ok()) return false;
  if (names->size() > kMaxRetiredWatched) return false;
  for (const auto& n : *names) {
    if (n.starts_with(".")) continue;  // Open skips them; the directory's own time shows them come and go
    const std::string d = fsutil::Join(retired, n);
    if (!w.Add(d)) return false;
    for (const char* f : kRetiredFiles) {
      if (!w.Add(fsutil::Join(d, f))) return false;
    }
  }
  return true;
}

}  // namespace

base::Result<std::shared_ptr<const Authority>> Current(const std::string& dir) {
  std::shared_ptr<const Reading> last;
  {
    std::lock_guard lock(cache().mu);
    if (auto it = cache().byDir.find(dir); it != cache().byDir.end()) last = it->second;
  }
  if (last && last->watched.Unchanged()) return std::shared_ptr<const Authority>(last, &last->authority);

  const timespec at = fsutil::WallNow();
  auto fresh = std::make_shared<Reading>();
  const bool watched = watch(dir, fresh->watched);
  auto a = Open(dir);
  reads.fetch_add(1, std::memory_order_relaxed);
  const bool keep = a.ok() && watched && fresh->watched.Settled(at);
  if (a.ok()) fresh->authority = std::move(*a);

  std::lock_guard lock(cache().mu);
  auto& byDir = cache().byDir;
  if (keep) {
    if (!byDir.contains(dir) && byDir.size() >= kMaxKept) byDir.erase(byDir.begin());
    byDir[dir] = fresh;
  } else {
    byDir.erase(dir);
  }
  if (!a.ok()) return a.error();
  return std::shared_ptr<const Authority>(fresh, &fresh->authority);
}

uint64_t CurrentReads() { return reads.load(std::memory_order_relaxed); }

}  // namespace pki
