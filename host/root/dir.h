// The host root (or any directory standing for one) as an open directory
// through which no path leads out; the trust store and the rc.d catalogue
// read the host's files through it. Names given to it are handle paths:
// relative, already cleaned, "." for the root itself. Symbolic links met
// in the directories along a path are followed by this class inside the
// root (an absolute target starts again at the root, a ".." never climbs
// above it); the last component of a path is never followed here, which
// leaves that to the caller's own link rule.
#pragma once

#include <string>
#include <string_view>

#include <sys/stat.h>
#include <sys/types.h>

#include "internal/base/error.h"
#include "internal/fsutil/fd.h"

namespace hostroot {

class RootDir {
 public:
  // Opens root (a host path) as the handle.
  static base::Result<RootDir> Open(const std::string& root);

  // The host path of a handle path, for messages.
  std::string Host(std::string_view rel) const;

  // Status of the last component itself (a link is not followed).
  base::Result<struct stat> Lstat(std::string_view rel) const;
  base::Result<std::string> Readlink(std::string_view rel) const;
  // open(2) of the last component, which must not be a link; O_CLOEXEC and
  // O_NOFOLLOW are always added.
  base::Result<fsutil::Fd> OpenAt(std::string_view rel, int flags, mode_t mode = 0) const;
  // A directory, links followed in every component including the last.
  base::Result<fsutil::Fd> OpenDir(std::string_view rel) const;

  // A new directory with exactly mode, whatever the umask.
  base::Error Mkdir(std::string_view rel, mode_t mode) const;
  // rename(2), replacing a file at `to`.
  base::Error Rename(std::string_view from, std::string_view to) const;
  // A hard link; fails when `to` exists.
  base::Error Link(std::string_view from, std::string_view to) const;
  base::Error Unlink(std::string_view rel) const;

 private:
  struct Parent {
    fsutil::Fd dir;
    std::string name;
  };
  RootDir(fsutil::Fd fd, std::string root) : fd_(std::move(fd)), root_(std::move(root)) {}
  base::Result<fsutil::Fd> walk(std::string_view dir) const;
  base::Result<Parent> parent(std::string_view rel) const;

  fsutil::Fd fd_;
  std::string root_;
};

}  // namespace hostroot
