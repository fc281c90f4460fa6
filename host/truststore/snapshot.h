// The trust store as last read, kept in memory so that reads which find the
// files unchanged cost no parsing. Whether they changed is judged by the
// identity of every directory the listing reads and of every entry in them
// (device, inode, mode, size, modification and change time to the
// nanosecond), links followed hop by hop, so a change made by any process is
// seen on the next read. The reading keeps the directories it opened; where
// the kernel can watch files (watch.h), a check asks the watch, begun once
// the reading was done and its identities checked again, and stats only the
// root's path. Elsewhere a check stats each kept directory from its parent
// and each entry but the links; a question about a few copies (Trusts)
// checks only the trusted directory and those copies with the links they
// lead through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/truststore/store.h"
#include "internal/base/error.h"
#include "internal/fsutil/identity.h"
#include "internal/ossl/ossl.h"

namespace truststore {

using fsutil::FileID;

// One watched name in a directory and its identity. A link also names the
// watched entry it leads to (the directory's and the entry's places in the
// snapshot's list), so what one copy depends on can be checked alone.
struct WatchedEntry {
  static constexpr size_t kNone = static_cast<size_t>(-1);
  std::string name;
  FileID id;
  size_t nextDir = kNone;
  size_t nextEntry = kNone;
};

// The directories and entries a snapshot was read from, with their
// identities: one directory (a handle path) and the names watched in it.
struct WatchedDir {
  std::string dir;
  FileID id;
  std::vector<WatchedEntry> entries;
};

// One hash-named entry of the trusted directory, in directory order: its
// certificates are listing->Trusted[first, first + count), or it could not
// be read (err). What Trusts answers from.
struct TrustCopy {
  std::string file;
  size_t first = 0;
  size_t count = 0;
  base::Error err;
};

// The directories a snapshot's reading opened, kept open for the checks
// that follow (snapshot.cpp).
struct KeptDirs;

// An immutable reading of the store: the listing and the pool of every
// trusted certificate, or why each could not be had.
struct Snapshot {
  base::Result<Listing> listing = base::Error::New("truststore: not read");
  base::Result<ossl::X509StorePtr> pool = base::Error::New("truststore: not read");
  std::vector<TrustCopy> copies;
  std::vector<WatchedDir> watched;
  // Null when a directory was reached through a link: each check then
  // opens every path again.
  std::shared_ptr<const KeptDirs> kept;
  // False when some watched time is too close to the reading for a later
  // change in the same clock tick to show: such a snapshot is used once.
  bool reusable = false;
};

// How many times this process has read a store's files to make a snapshot:
// how a test tells a reading served from memory.
uint64_t SnapshotReads();

// Whether the kernel watches the files s was read from (watch.h), so that
// its checks ask the kernel instead of stat'ing every file.
bool KernelWatched(const Snapshot& s);

}  // namespace truststore
