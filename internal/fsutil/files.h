// Files as the rest of the program sees them: whole-file reads, the one
// durable writer (write.h), and lexical path helpers. Errors read as the
// system's own ("open /x: no such file or directory") and keep their errno.
#pragma once

#include <cstddef>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

#include "internal/base/error.h"
#include "internal/fsutil/fd.h"
#include "internal/fsutil/ops.h"
#include "internal/fsutil/write.h"

namespace fsutil {

// Identity of the refusal of ReadFileLimited, whatever the path and limit.
extern const base::Error kFileTooLarge;

// open(2) with O_CLOEXEC always added: no descriptor of this program may
// reach a child it starts. Errors read "open <path>: <reason>".
base::Result<Fd> Open(const std::string& path, int flags, mode_t mode = 0);

// The whole file.
base::Result<std::string> ReadFile(const std::string& path);

// The whole file when it holds at most max bytes; a longer one is refused
// ("read <path>: file is larger than <max> bytes", Is(kFileTooLarge)) after
// reading at most max+1 bytes, so a runaway or endless file costs no more.
base::Result<std::string> ReadFileLimited(const std::string& path, size_t max);
// The same from a file already open (one judged on what was opened, not on
// its name); shown names it in errors.
base::Result<std::string> ReadLimitedFrom(int fd, const std::string& shown, size_t max);

// One read(2) of at most size bytes into buf, tried again after EINTR: the
// count read, 0 at the end of the file. Errors read "read <shown>: <reason>".
base::Result<size_t> ReadSome(int fd, char* buf, size_t size, const std::string& shown);

// Writes all of data to fd, going on after short writes and EINTR; errors
// read "write <path>: <reason>".
base::Error WriteAll(int fd, std::string_view data, const std::string& path);

// The one flush of a directory's entries to disk, after the names in it
// changed: until it is done a crash may undo a rename, link or removal.
// Only a file system that cannot flush a directory at all (it answers
// EINVAL, or EOPNOTSUPP, or EROFS for an object it cannot flush) counts as
// flushed; any other failure is an error that names the directory ("the
// directory /x could not be flushed to disk: input/output error", its errno
// kept). Before the change it follows is in place, such a failure fails
// the operation, which takes back what it made; after it, the change stands
// and is reported with a warning (write.h, MadeButUnflushed).
base::Error FlushDir(const std::string& dir);
base::Error FlushDirAt(int dir, const std::string& shown);
// Whether an fsync(2) of a directory that failed with err counts as
// flushed: only the answers of a file system that cannot flush a directory
// at all (EINVAL, EOPNOTSUPP, EROFS) do.
bool CannotFlushDirectory(int err);

// Identity of ListAt's refusal of a directory holding more than its cap.
extern const base::Error kTooManyEntries;

// The one directory lister: the entries of an open directory other than
// "." and "..", in the directory's order; shown names the directory in
// errors ("open <shown>: ...", "read <shown>: ..."). With max above 0, a
// directory holding more entries is refused once the listing passes it
// ("<shown> holds more than <max> entries; it is not read",
// Is(kTooManyEntries)), so a directory stuffed with names costs no more.
struct DirEntry {
  std::string name;
  bool dir = false;   // a directory itself, not a link to one
  bool link = false;  // a symbolic link
};
base::Result<std::vector<DirEntry>> ListEntriesAt(int dir, const std::string& shown, size_t max = 0);
// The same by path; a missing directory keeps its errno (ENOENT).
base::Result<std::vector<DirEntry>> ListEntries(const std::string& dir, size_t max = 0);
// The names alone.
base::Result<std::vector<std::string>> ListAt(int dir, const std::string& shown, size_t max = 0);
base::Result<std::vector<std::string>> List(const std::string& dir, size_t max = 0);
// The same where a missing directory is one that holds nothing yet: it
// lists as empty; every other failure is the caller's error.
base::Result<std::vector<DirEntry>> ListEntriesIfAny(const std::string& dir, size_t max = 0);
base::Result<std::vector<std::string>> ListIfAny(const std::string& dir, size_t max = 0);

// mkdir -p: makes path and any missing parents with mode (less the umask).
// An existing directory is fine; an existing non-directory is an error.
base::Error MkdirAll(const std::string& path, mode_t mode);

// Renames, removals, links and single directories live in ops.h, each
// announced before it is made.

// Lexical path helpers: they read the text alone, never the file system.
// Dir is everything up to the last slash, cleaned as base::CleanPath does
// (Dir("/a/b") is "/a", Dir("/a/b/") is "/a/b", Dir("b") is ".", Dir("/") is
// "/"); Base is the last element with trailing slashes dropped
// (Base("/a/b/") is "b", Base("///") is "/", Base("") is "."); Join puts a
// slash between its parts, skips an empty one and cleans the result
// (Join("", "") is "").
std::string Dir(std::string_view path);
std::string Base(std::string_view path);
std::string Join(std::string_view a, std::string_view b);

// Whether stat(2) finds the path (a dangling symbolic link does not count).
bool Exists(const std::string& path);

// stat(2), following symbolic links; errors read "stat <path>: <reason>".
base::Result<struct stat> Stat(const std::string& path);
// lstat(2), describing a symbolic link itself; errors read "lstat <path>: ...".
base::Result<struct stat> Lstat(const std::string& path);

}  // namespace fsutil
