// What tells a file changed without reading it: its identity as stat(2)
// gives it (device, inode, mode, size, modification and change time to the
// nanosecond), and a set of such identities taken before a reading, so a
// reading kept in memory can be reused while every file it came from still
// has the identity recorded for it.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>

namespace fsutil {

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

// A change written in the same clock tick as a reading can keep the size
// and the time the file had: a reading that recorded a modification time
// this close to it is not kept. Two seconds cover file systems that keep
// whole seconds.
inline constexpr int64_t kRacySeconds = 2;

// Whether id's modification time is too close to at (or after it) for a
// later change in the same tick to show.
bool Recent(const FileID& id, const timespec& at);

// Paths and the identities they had, links followed, each taken before
// what they name was read.
class Watched {
 public:
  // Records path's identity now; absence is an identity too. False when it
  // cannot be had for another reason.
  bool Add(const std::string& path);
  // Whether every path still has its recorded identity.
  bool Unchanged() const;
  // Whether no recorded time is Recent at at.
  bool Settled(const timespec& at) const;
  const std::vector<std::pair<std::string, FileID>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, FileID>> entries_;
};

// The identity of path, links followed; present false when it does not
// exist. False when it cannot be had for another reason.
bool IdentityOf(const std::string& path, FileID* out);

// The current time on the clock file times are kept in.
timespec WallNow();

}  // namespace fsutil
