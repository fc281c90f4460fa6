// What tells a file changed without reading it: its identity as stat(2)
// gives it (device, inode, mode, size, modification and change time to the
// nanosecond), and a set of such identities taken before a reading, so a
// reading kept in memory can be reused while every file it came from still
// has the identity recorded for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "internal/base/error.h"

namespace fsutil {

class Watch;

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

// Past this many paths a reading is checked by stat'ing them: each path the
// kernel watches takes its memory, and a user may have only so many.
inline constexpr size_t kMaxKernelWatched = 8192;

// Paths and the identities they had, each taken before what they name was
// read: links followed, or a link as itself where the reader follows links
// its own way (AddOwn).
class Watched {
 public:
  Watched();
  ~Watched();
  Watched(Watched&&) noexcept;
  Watched& operator=(Watched&&) noexcept;

  // Records path's identity now; absence is an identity too. False when it
  // cannot be had for another reason.
  bool Add(const std::string& path);
  // Records path's own identity now: a link there as the link, not where it
  // leads. For a reader that follows links its own way (inside a host root,
  // say) and records each link it meets, and where that leads, as paths of
  // their own. A link cannot change in place: one put there anew is a
  // change to its directory.
  bool AddOwn(const std::string& path);
  // Add, and for an absent path each directory above it up to one that
  // exists: its appearing is then a change to a recorded directory, which
  // the kernel's watch tells of, and no check need stat it.
  bool AddAwaited(const std::string& path);
  // Whether every path still has its recorded identity.
  bool Unchanged() const;
  // Whether no recorded time is Recent at at.
  bool Settled(const timespec& at) const;
  const std::vector<std::pair<std::string, FileID>>& entries() const { return entries_; }

  // Has the kernel watch the recorded paths, so that Unchanged asks it
  // instead of stat'ing each path. A path whose directory is not itself
  // recorded (a directory recorded as absent counts as recorded when it
  // lies in one that is) has the directories on its way watched too, for
  // their own moves; it is still stat'ed at each check where they cannot
  // be (a link on the way, say) or where it is absent. Each path is checked
  // once more as the watch begins, so a change made since it was recorded
  // still shows. A link recorded as itself needs no watch of its own where
  // its directory is recorded, and is stat'ed at each check where it is
  // not. False, and Unchanged goes on stat'ing, when the kernel cannot
  // watch them all (a path recorded with links followed is a link, a path
  // is on a network file system, the watch would cost too much, or this
  // system has none) or when every path would be stat'ed anyway.
  bool WatchByKernel();
  bool KernelWatched() const { return kernel_ != nullptr; }
  // Whether WatchByKernel may watch at all in this process (true unless
  // set otherwise). Tests turn it off to check what a change shows to a
  // reading that stats its files, as one on a system whose watch of a
  // directory tells nothing of its files' contents must.
  static void SetKernelWatch(bool on);

 private:
  bool record(const std::string& path, bool own);
  bool sameAsRecorded(size_t i) const;

  std::vector<std::pair<std::string, FileID>> entries_;
  // For each entry: recorded as itself (AddOwn), a link not followed.
  std::vector<bool> own_;
  std::unique_ptr<Watch> kernel_;
  // With the kernel's watch: the entries still stat'ed at each check.
  std::vector<size_t> stated_;
};

// Records dir (AddAwaited) and, when it exists, each entry names(dir)
// gives and each of files in every entry: what a store of one directory an
// entry reads, when entries come and go by renames in dir (which show in
// dir's own identity). False when an identity or the names cannot be had.
bool RecordEntries(Watched& w, const std::string& dir,
                   const std::function<base::Result<std::vector<std::string>>(const std::string&)>& names,
                   std::initializer_list<const char*> files);

// The identity of path, links followed; present false when it does not
// exist. False when it cannot be had for another reason.
bool IdentityOf(const std::string& path, FileID* out);

// The current time on the clock file times are kept in.
timespec WallNow();

}  // namespace fsutil
