// The trust store as last read, kept in memory so that reads which find the
// files unchanged cost no parsing. Whether they changed is judged by the
// identity of every directory the listing reads and of every entry in them
// (device, inode, mode, size, modification and change time to the
// nanosecond), links followed hop by hop, so a change made by any process is
// seen on the next read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "host/truststore/store.h"
#include "internal/base/error.h"
#include "internal/ossl/ossl.h"

namespace truststore {

// What stat(2) says about one file, as far as a change shows in it.
struct FileID {
  bool present = false;
  dev_t dev = 0;
  ino_t ino = 0;
  mode_t mode = 0;
  off_t size = 0;
  int64_t mtimeSec = 0, mtimeNsec = 0;
  int64_t ctimeSec = 0, ctimeNsec = 0;

  static FileID Of(const struct stat& st);
  bool operator==(const FileID&) const = default;
};

// The directories and entries a snapshot was read from, with their
// identities: one directory (a handle path) and the names watched in it.
struct WatchedDir {
  std::string dir;
  FileID id;
  std::vector<std::pair<std::string, FileID>> entries;
};

// An immutable reading of the store: the listing and the pool of every
// trusted certificate, or why each could not be had.
struct Snapshot {
  base::Result<Listing> listing = base::Error::New("truststore: not read");
  base::Result<ossl::X509StorePtr> pool = base::Error::New("truststore: not read");
  std::vector<WatchedDir> watched;
  // False when some watched time is too close to the reading for a later
  // change in the same clock tick to show: such a snapshot is used once.
  bool reusable = false;
};

}  // namespace truststore
