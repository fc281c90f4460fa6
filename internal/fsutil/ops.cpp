/*
 * Wraps the system calls that rename, link, make and remove names: each wrapper announces the
 * change, makes the call once, and returns an empty error or one built from errno. RemoveAll and
 * RemoveAllAt remove whole trees through these wrappers, so each single removal in a tree is
 * announced too. The first goes by path, the second by open directories.
 */
#include "internal/fsutil/ops.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include <sys/stat.h>

#include "internal/fsutil/changes.h"
#include "internal/fsutil/fd.h"
#include "internal/fsutil/files.h"

namespace fsutil {

namespace {

// Reads errno as the last failed call left it, so it belongs directly after that call.
base::Error failed(std::string_view context) { return base::Error::FromErrno(errno, context); }

}  // namespace

base::Error Rename(const std::string& from, const std::string& to) {
  // Announced before the outcome is known, so a rename that then fails has been announced as well.
  Announce(Change::kRename, to);
  if (::rename(from.c_str(), to.c_str()) != 0) return failed("rename " + from + " " + to);
  return {};
}

base::Error Unlink(const std::string& path) {
  Announce(Change::kUnlink, path);
  if (::unlink(path.c_str()) != 0) return failed("remove " + path);
  return {};
}

base::Error Rmdir(const std::string& path) {
  Announce(Change::kRmdir, path);
  if (::rmdir(path.c_str()) != 0) return failed("remove " + path);
  return {};
}

base::Error Mkdir(const std::string& path, mode_t mode) {
  Announce(Change::kMkdir, path);
  if (::mkdir(path.c_str(), mode) != 0) return base::Error::FromErrno(errno, "mkdir " + path);
  return {};
}

base::Error Symlink(const std::string& target, const std::string& path) {
  Announce(Change::kLink, path);
  if (::symlink(target.c_str(), path.c_str()) != 0) return failed("symlink " + target + " " + path);
  return {};
}

base::Error Link(const std::string& from, const std::string& to) {
  // Hard and symbolic links are announced as the same kind of change; a listener cannot tell them
  // apart.
  Announce(Change::kLink, to);
  if (::link(from.c_str(), to.c_str()) != 0) return failed("link " + from + " " + to);
  return {};
}

// The call itself uses only the descriptors and names; announced and context serve the listener
// and the error, and are not checked against them.
base::Error RenameAt(int fromDir, const std::string& from, int toDir, const std::string& to,
                     std::string_view announced, std::string_view context) {
  Announce(Change::kRename, announced);
  if (::renameat(fromDir, from.c_str(), toDir, to.c_str()) != 0) return failed(context);
  return {};
}

base::Error LinkAt(int fromDir, const std::string& from, int toDir, const std::string& to,
                   std::string_view announced, std::string_view context) {
  Announce(Change::kLink, announced);
  if (::linkat(fromDir, from.c_str(), toDir, to.c_str(), 0) != 0) return failed(context);
  return {};
}

base::Error UnlinkAt(int dir, const std::string& name, int flags, std::string_view announced,
                     std::string_view context) {
  // The one call removes files and directories alike, so the flag that chooses between them also
  // chooses what is announced.
  Announce((flags & AT_REMOVEDIR) != 0 ? Change::kRmdir : Change::kUnlink, announced);
  if (::unlinkat(dir, name.c_str(), flags) != 0) return failed(context);
  return {};
}

base::Error MkdirAt(int dir, const std::string& name, mode_t mode, std::string_view announced,
                    std::string_view context) {
  Announce(Change::kMkdir, announced);
  if (::mkdirat(dir, name.c_str(), mode) != 0) return failed(context);
  return {};
}

base::Error SymlinkAt(const std::string& target, int dir, const std::string& name, std::string_view announced,
                      std::string_view context) {
  Announce(Change::kLink, announced);
  if (::symlinkat(target.c_str(), dir, name.c_str()) != 0) return failed(context);
  return {};
}

// With a directory a that holds only b/c, the order is unlink a/b/c, rmdir a/b, rmdir a. The first
// error ends the walk, and what was removed by then stays removed.
base::Error RemoveAll(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return base::Error::FromErrno(errno, "lstat " + path);
  }
  // lstat describes a link itself, so a link to a directory comes here and is unlinked, and what
  // it leads to is left alone.
  if (!S_ISDIR(st.st_mode)) {
    base::Error err = Unlink(path);
    // The file may have gone since the lstat; that is the result wanted, so ENOENT counts as
    // success.
    return err && err.Errno() == ENOENT ? base::Error() : err;
  }
  auto names = List(path);
  if (!names.ok()) return names.error();
  for (const auto& n : *names) {
    if (auto err = RemoveAll(Join(path, n))) return err;
  }
  // An entry added after the names were listed makes this fail as not empty, and that error is
  // returned.
  base::Error err = Rmdir(path);
  return err && err.Errno() == ENOENT ? base::Error() : err;
}

// Each level is reached from its parent's open descriptor, so a directory renamed above does not
// lead the walk elsewhere. One descriptor stays open for each level of depth.
base::Error RemoveAllAt(int dir, const std::string& name, const std::string& shown) {
  struct stat st;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return base::Error::FromErrno(errno, "lstat " + shown);
  }
  if (S_ISDIR(st.st_mode)) {
    // O_NOFOLLOW makes the open fail if a link has taken the directory's place since the fstatat.
    Fd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) return base::Error::FromErrno(errno, "open " + shown);
    auto names = ListAt(sub.get(), shown);
    if (!names.ok()) return names.error();
    for (const auto& n : *names) {
      if (auto err = RemoveAllAt(sub.get(), n, Join(shown, n))) return err;
    }
  }
  // The flag rests on the type read above: if a file and a directory have changed places since,
  // the call fails and removes nothing.
  base::Error err = UnlinkAt(dir, name, S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0, shown, "remove " + shown);
  return err && err.Errno() == ENOENT ? base::Error() : err;
}

}  // namespace fsutil
