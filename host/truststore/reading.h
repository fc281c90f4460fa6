// The trust store as last read, kept in memory so that reads which find the
// files unchanged cost no parsing: a reading kept as every other reading of
// files is (fsutil::Kept). Whether they changed is judged by the identity of
// every directory the listing reads and of every entry in them (device,
// inode, mode, size, modification and change time to the nanosecond), links
// followed hop by hop inside the root as the listing follows them, so a
// change made by another process is seen on the next read; where the kernel
// can watch files (watch.h), a check asks the watch instead of stat'ing each
// of them. One kind of change is seen late: bytes stored through a shared
// memory mapping of a file, which tell no watch as they are stored and
// need move neither its size nor its times (internal/fsutil/kept.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/truststore/store.h"
#include "internal/base/error.h"
#include "internal/ossl/ossl.h"

namespace truststore {

// One hash-named entry of the trusted directory, in directory order: its
// certificates are listing->Trusted[first, first + count), or it could not
// be read (err). What Trusts answers from.
struct TrustCopy {
  std::string file;
  size_t first = 0;
  size_t count = 0;
  base::Error err;
};

// An immutable reading of the store: the listing and the pool of every
// trusted certificate, or why each could not be had.
struct Reading {
  base::Result<Listing> listing = base::Error::New("truststore: not read");
  base::Result<ossl::X509StorePtr> pool = base::Error::New("truststore: not read");
  std::vector<TrustCopy> copies;
};

// How many times this process has read a store's files to make a reading:
// how a test tells a reading served from memory.
uint64_t StoreReads();

// Whether a reading of store is kept and its checks ask the kernel's watch
// (watch.h) instead of stat'ing every file.
bool KernelWatched(const Store& store);

}  // namespace truststore
