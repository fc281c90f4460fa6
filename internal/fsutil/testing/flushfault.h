// A directory flush that fails, as a disk gives way: the tests of what an
// operation answers when its flush fails before or after its change is in
// place. Only tests include this (scripts/check-includes keeps every
// testing/ header out of the agent), so nothing in the agent can make a
// flush fail.
#pragma once

#include <string>

namespace fsutil::testing {

// From now on, the nth flush of a directory (FlushDir, FlushDirAt, the one
// writer's), counting from 1, fails with EIO; when dir is given only the
// flushes of that directory (as the caller names it, cleaned) count. Each
// call starts the count again; nth 0 makes no flush fail. Returns how many
// flushes the previous setting counted.
int FailDirFlush(int nth, std::string dir = "");

// Lays a setting for the life of a test's scope and takes it away after.
class DirFlushFault {
 public:
  explicit DirFlushFault(int nth, std::string dir = "") { FailDirFlush(nth, std::move(dir)); }
  ~DirFlushFault() { FailDirFlush(0); }
  DirFlushFault(const DirFlushFault&) = delete;
  DirFlushFault& operator=(const DirFlushFault&) = delete;
};

}  // namespace fsutil::testing
