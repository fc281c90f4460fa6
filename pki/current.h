// The opened authority kept in memory while its files stay as they were,
// so a call that only reads it (a listing, an issuance) costs a few stat
// calls instead of reading and parsing its keys and certificates. Whether
// they changed is judged by the identity of every file and directory Open
// reads (fsutil::Watched), taken before they are read, so a change made by
// any process, a rollover or an ensure of our own among them, is seen on
// the next call.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "internal/base/error.h"
#include "pki/authority.h"

namespace pki {

// Open(dir), or the authority it gave last while none of the files it came
// from changed since. That there is no authority is kept the same way;
// other errors never are: every call after one opens again. A reading that holds a time too close to it for a later change to
// show is not kept either. Safe from any thread; writers go on writing the
// files as before (under the authority lock), never through this.
base::Result<std::shared_ptr<const Authority>> Current(const std::string& dir);

// How many times Current has read an authority from its files in this
// process: how a test tells a reading served from memory.
uint64_t CurrentReads();

}  // namespace pki
