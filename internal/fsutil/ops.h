// The file-system changes other than writing a file's bytes, each announced
// (internal/fsutil/changes.h) just before the system call is made, so that
// the crash tests can end the process at any one of them. Everything that
// renames, removes or links a file in this program goes through these, and
// every file written whole goes through the one writer (write.h).
//
// The path forms name files as the process sees them; errors read as the
// system's own ("rename /a /b: no such file or directory") and keep their
// errno. The At forms name files relative to open directories; the caller
// gives the path to announce (the file changed, as the rest of the program
// would name it) and the context its error starts with, so each caller keeps
// its own messages.
#pragma once

#include <string>
#include <string_view>

#include <sys/types.h>

#include "internal/base/error.h"

namespace fsutil {

// rename(2): replaces a file at `to`. The announced path is `to`.
base::Error Rename(const std::string& from, const std::string& to);
// unlink(2).
base::Error Unlink(const std::string& path);
// rmdir(2).
base::Error Rmdir(const std::string& path);
// mkdir(2) of one directory.
base::Error Mkdir(const std::string& path, mode_t mode);
// symlink(2): makes `path` a symbolic link whose target is `target`.
base::Error Symlink(const std::string& target, const std::string& path);
// link(2): a hard link; fails when `to` exists.
base::Error Link(const std::string& from, const std::string& to);
// Removes path with everything below it, depth first, one unlink or rmdir
// at a time; a path that does not exist is no error. Links are removed,
// never followed.
base::Error RemoveAll(const std::string& path);
// The same for the plain name `name` in the open directory dir; shown is
// its path as the rest of the program names it (announced, in messages).
base::Error RemoveAllAt(int dir, const std::string& name, const std::string& shown);

// renameat(2), linkat(2) (flags 0: a final link is not followed),
// unlinkat(2) (flags as the call takes them: AT_REMOVEDIR announces a rmdir),
// mkdirat(2) and symlinkat(2).
base::Error RenameAt(int fromDir, const std::string& from, int toDir, const std::string& to,
                     std::string_view announced, std::string_view context);
base::Error LinkAt(int fromDir, const std::string& from, int toDir, const std::string& to,
                   std::string_view announced, std::string_view context);
base::Error UnlinkAt(int dir, const std::string& name, int flags, std::string_view announced,
                     std::string_view context);
base::Error MkdirAt(int dir, const std::string& name, mode_t mode, std::string_view announced,
                    std::string_view context);
base::Error SymlinkAt(const std::string& target, int dir, const std::string& name, std::string_view announced,
                     std::string_view context);

}  // namespace fsutil
