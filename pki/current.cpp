#include "pki/current.h"

#include "internal/fsutil/files.h"
#include "internal/fsutil/fileid.h"
#include "internal/fsutil/kept.h"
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

// An authority as Open gave it, or that there is none (ErrNoAuthority):
// most installations never make one, and each of their listings would
// otherwise look for it afresh.
struct Opened {
  Authority authority;
  base::Error none;
};

// Kept for a few authority directories at most: a process has one, its
// tests a few at a time.
fsutil::Kept<Opened>& kept() {
  static fsutil::Kept<Opened> k(8);
  return k;
}

// Records the identity of everything Open(dir) reads; false when one cannot
// be had, and the reading is then not kept.
bool watch(const std::string& dir, fsutil::Watched& w) {
  const size_t at = w.entries().size();
  if (!w.AddAwaited(dir)) return false;
  // Open looks for the set-aside directory too, beside dir: in a directory
  // AddAwaited recorded.
  if (!w.entries()[at].second.present) return w.Add(previousDir(dir));
  for (const char* f : kAuthorityFiles) {
    if (!w.Add(fsutil::Join(dir, f))) return false;
  }
  const std::string retired = fsutil::Join(dir, "retired");
  if (!w.Add(retired)) return false;
  if (!w.entries().back().second.present) return true;
  auto names = fsutil::List(retired);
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
  auto opened = kept().Get(
      dir, [&](fsutil::Watched& w) { return watch(dir, w); },
      [&]() -> base::Result<Opened> {
        auto a = Open(dir);
        if (a) return Opened{.authority = std::move(*a), .none = {}};
        if (a.error().Is(ErrNoAuthority)) return Opened{.authority = {}, .none = a.error()};
        return a.error();
      });
  if (!opened) return opened.error();
  if ((*opened)->none) return (*opened)->none;
  return std::shared_ptr<const Authority>(*opened, &(*opened)->authority);
}

uint64_t CurrentReads() { return kept().Reads(); }

}  // namespace pki
