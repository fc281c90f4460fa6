#include "pki/current.h"

#include "internal/fsutil/files.h"
#include "internal/fsutil/identity.h"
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

// Kept for a few authority directories at most: a process has one, its
// tests a few at a time.
fsutil::Kept<Authority>& kept() {
  static fsutil::Kept<Authority> k(8);
  return k;
}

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
  return kept().Get(
      dir, [&](fsutil::Watched& w) { return watch(dir, w); }, [&] { return Open(dir); });
}

uint64_t CurrentReads() { return kept().Reads(); }

}  // namespace pki
