// A flush that fails, as a disk gives way: the tests of what an operation
// answers when a flush fails before or after its change is in place. The
// faults are laid through the foundation's flush hook (internal/fsutil/
// hooks.h), which stays empty in the agent: only tests link this library.
#pragma once

#include <string>

namespace fsutil::testing {

// From now on, the nth flush of a directory (FlushDir, FlushDirAt, the one
// writer's), counting from 1, fails with EIO; when dir is given only the
// flushes of that directory (as the caller names it, cleaned) count. Each
// call starts the count again; nth 0 makes no flush fail. Returns how many
// flushes the previous setting counted.
int FailDirFlush(int nth, std::string dir = "");

// The same for the flush of a file the one writer made (write.h: the
// temporary, flushed before it is renamed or linked into place); when dir
// is given only the files written in that directory count. Counted apart
// from the directories' flushes, so the two can be laid at once.
int FailFileFlush(int nth, std::string dir = "");

// What the flush made to fail was of, as its errors name it (a directory,
// or the file the one writer was flushing), since the settings were last
// laid; "" when none failed.
std::string FailedFlush();

// Lays a setting for the life of a test's scope and takes it away after.
class DirFlushFault {
 public:
  explicit DirFlushFault(int nth, std::string dir = "") { FailDirFlush(nth, std::move(dir)); }
  ~DirFlushFault() { FailDirFlush(0); }
  DirFlushFault(const DirFlushFault&) = delete;
  DirFlushFault& operator=(const DirFlushFault&) = delete;
};

class FileFlushFault {
 public:
  explicit FileFlushFault(int nth, std::string dir = "") { FailFileFlush(nth, std::move(dir)); }
  ~FileFlushFault() { FailFileFlush(0); }
  FileFlushFault(const FileFlushFault&) = delete;
  FileFlushFault& operator=(const FileFlushFault&) = delete;
};

}  // namespace fsutil::testing
