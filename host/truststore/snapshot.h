// The trust store as last read, kept in memory so that reads which find the
// files unchanged cost no parsing. Whether they changed is judged by the
// identity of every directory the listing reads and of every entry in them
// (device, inode, mode, size, modification and change time to the
// nanosecond), links followed hop by hop, so a change made by any process is
// seen on the next read.
#pragma once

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
