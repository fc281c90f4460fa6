// The store's listing kept in memory while none of its files changed, so
// cert.list reads and parses no certificate on a call that finds the store
// as it was. Entries come and go by whole-directory renames and files are
// replaced by atomic renames, so every change shows in the identity of the
// store directory, an entry's directory or one of its files.
#include "internal/fsutil/files.h"
#include "internal/fsutil/fileid.h"
#include "internal/fsutil/kept.h"
#include "pki/certstore/store.h"

namespace certstore {

namespace {

// A process lists one store; its tests a few at a time.
fsutil::Kept<Listing>& kept() {
  static fsutil::Kept<Listing> k(8);
  return k;
}

// Records the identity of everything List reads, before it reads it; false
// when one cannot be had, and the reading is then not kept.
bool watch(const std::string& dir, fsutil::Watched& w) {
  return fsutil::RecordEntries(w, dir, entryNames, {kMetaFile, kCertFile, kChainFile, kKeyFile});
}

}  // namespace

base::Result<std::shared_ptr<const Listing>> Store::Current() const {
  return kept().Get(
      Dir, [&](fsutil::Watched& w) { return watch(Dir, w); }, [&] { return List(); });
}

uint64_t CurrentReads() { return kept().Reads(); }

}  // namespace certstore
