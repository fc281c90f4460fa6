/*
 * Wraps the POSIX calls for files and directories so that a failure comes back as an error naming
 * the step and the path, with its errno kept. Reads by path open a descriptor and loop over chunks
 * until the end of the file; writes loop until every byte is taken. Listing by path, by descriptor
 * or for names alone ends in one routine that walks an open directory. Functions given a
 * descriptor leave it open for the caller, while those given a path hold their own in an Fd for
 * the length of the call. The flush hook is the only state here that can change.
 */
#include "internal/fsutil/files.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <dirent.h>
#include <memory>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/fsutil/changes.h"
#include "internal/fsutil/hooks.h"

namespace fsutil {

const base::Error kFileTooLarge = base::Error::New("file is larger than the limit");

namespace {

// Also the size of a buffer on the stack in readFrom, so raising it costs stack in every caller.
constexpr size_t kChunk = 64 * 1024;

base::Result<std::string> readFrom(int fd, const std::string& path, bool limited, size_t max) {
  // No stat for a size to reserve: most files read here fit one chunk, the
  // size could change while reading anyway, and files under /proc report 0.
  std::string out;
  char buf[kChunk];
  for (;;) {
    // At this point out holds at most max bytes, so max - out.size() cannot wrap. With max 10 and
    // a ten-byte file the first request is for 11 and returns 10, the next asks for 1 and gets 0,
    // and the file is accepted.
    size_t want = sizeof buf;
    // One byte past the limit is enough to know the file is too large.
    if (limited) want = std::min(want, max - out.size() + 1);
    auto n = ReadSome(fd, buf, want, path);
    if (!n) return n.error();
    // Only a count of 0 means the end. A short read leads to another one, since pipes and files
    // under /proc may give less than was asked.
    if (*n == 0) break;
    out.append(buf, *n);
    if (limited && out.size() > max) {
      return base::Error::Wrap(fmt::format("read {}: file is larger than {} bytes", path, max),
                               {kFileTooLarge});
    }
  }
  return out;
}

base::Result<std::string> readAll(const std::string& path, bool limited, size_t max) {
  auto fd = Open(path, O_RDONLY);
  if (!fd.ok()) return fd.error();
  return readFrom(fd->get(), path, limited, max);
}

}  // namespace

base::Result<size_t> ReadSome(int fd, char* buf, size_t size, const std::string& shown) {
  for (;;) {
    const ssize_t n = ::read(fd, buf, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return base::Error::FromErrno(errno, "read " + shown);
  }
}

base::Error WriteAll(int fd, std::string_view data, const std::string& path) {
  // Announced once, before the first byte and even for empty data; the retries below do not
  // announce again.
  Announce(Change::kWrite, path);
  size_t off = 0;
  while (off < data.size()) {
    // Keep each request well inside ssize_t and what every platform accepts.
    size_t want = std::min(data.size() - off, size_t{1} << 30);
    ssize_t n = ::write(fd, data.data() + off, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error::FromErrno(errno, "write " + path);
    }
    // A regular file that takes nothing would have us spin; call it an I/O
    // failure rather than loop.
    if (n == 0) return base::Error::FromErrno(EIO, "write " + path);
    // A short write moves off by what was taken, and the next request starts there.
    off += static_cast<size_t>(n);
  }
  return {};
}

base::Result<Fd> Open(const std::string& path, int flags, mode_t mode) {
  for (;;) {
    // The flag goes in with the open itself; setting it afterwards would leave a moment in which
    // another thread's fork and exec could inherit the descriptor.
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return Fd(fd);
    if (errno == EINTR) continue;
    return base::Error::FromErrno(errno, "open " + path);
  }
}

base::Result<std::string> ReadFile(const std::string& path) { return readAll(path, false, 0); }

base::Result<std::string> ReadFileLimited(const std::string& path, size_t max) {
  return readAll(path, true, max);
}

base::Result<std::string> ReadLimitedFrom(int fd, const std::string& shown, size_t max) {
  return readFrom(fd, shown, true, max);
}

bool CannotFlushDirectory(int err) {
  // What a file system answers for an object it cannot flush at all; a
  // failing disk (EIO), a full one (ENOSPC) or a lost one is never this.
  return err == EINVAL || err == EOPNOTSUPP || err == EROFS;
}

std::atomic<FlushHook> flushHook{nullptr};

base::Error FlushDirAt(int dir, const std::string& shown) {
  auto failed = [&shown](int err) {
    return base::Error::FromErrno(err, "the directory " + shown + " could not be flushed to disk");
  };
  // The hook is asked before the real fsync. An errno it returns is reported as it is, without
  // passing through CannotFlushDirectory, so even EINVAL from the hook is a failure; 0 goes on to
  // the fsync.
  if (const FlushHook hook = flushHook.load(std::memory_order_acquire)) {
    if (const int err = hook(FlushOf::kDirectory, shown)) return failed(err);
  }
  for (;;) {
    if (::fsync(dir) == 0) return {};
    const int err = errno;
    if (err == EINTR) continue;
    if (CannotFlushDirectory(err)) return {};
    return failed(err);
  }
}

// O_DIRECTORY makes a path to anything else fail at the open with ENOTDIR, before any flush is
// tried.
base::Error FlushDir(const std::string& dir) {
  auto fd = Open(dir, O_RDONLY | O_DIRECTORY);
  if (!fd.ok()) return fd.error();
  return FlushDirAt(fd->get(), dir);
}

const base::Error kTooManyEntries = base::Error::New("the directory holds more entries than are read");

// Opening "." again, where dup would share the read position, lets each listing start at the first
// entry however often dir is listed.
base::Result<std::vector<DirEntry>> ListEntriesAt(int dir, const std::string& shown, size_t max) {
  // The stream reads a descriptor of its own, so dir stays the caller's.
  const int listed = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return base::Error::FromErrno(errno, "open " + shown);
  DIR* d = ::fdopendir(listed);
  if (d == nullptr) {
    // A failed fdopendir does not take over the descriptor, so it is closed here, with errno saved
    // first because close may overwrite it.
    const int err = errno;
    ::close(listed);
    return base::Error::FromErrno(err, "open " + shown);
  }
  // From here the stream owns listed, and closedir releases both on every return below.
  std::unique_ptr<DIR, int (*)(DIR*)> own(d, ::closedir);
  std::vector<DirEntry> out;
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared before the call
    // tells the two apart.
    errno = 0;
    const struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) return base::Error::FromErrno(errno, "read " + shown);
      return out;
    }
    const std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    // Checked when a further entry turns up, so with max 2 a directory of exactly two entries
    // passes and the third entry of a larger one causes the refusal.
    if (max > 0 && out.size() == max) {
      return base::Error::Wrap(fmt::format("{} holds more than {} entries; it is not read", shown, max),
                               {kTooManyEntries});
    }
    DirEntry entry{std::string(n), e->d_type == DT_DIR, e->d_type == DT_LNK};
    // Some file systems leave the type out of the entry, so it is looked up without following
    // links. If that fails, say because the name has just been removed, the entry is still listed
    // with both flags false.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        entry.dir = S_ISDIR(st.st_mode);
        entry.link = S_ISLNK(st.st_mode);
      }
    }
    out.push_back(std::move(entry));
  }
}

base::Result<std::vector<DirEntry>> ListEntries(const std::string& dir, size_t max) {
  auto fd = Open(dir, O_RDONLY | O_DIRECTORY);
  if (!fd.ok()) return fd.error();
  return ListEntriesAt(fd->get(), dir, max);
}

namespace {

std::vector<std::string> namesOf(std::vector<DirEntry> entries) {
  std::vector<std::string> names;
  names.reserve(entries.size());
  for (auto& e : entries) names.push_back(std::move(e.name));
  return names;
}

}  // namespace

base::Result<std::vector<std::string>> ListAt(int dir, const std::string& shown, size_t max) {
  auto entries = ListEntriesAt(dir, shown, max);
  if (!entries.ok()) return entries.error();
  return namesOf(std::move(*entries));
}

base::Result<std::vector<std::string>> List(const std::string& dir, size_t max) {
  auto entries = ListEntries(dir, max);
  if (!entries.ok()) return entries.error();
  return namesOf(std::move(*entries));
}

base::Result<std::vector<DirEntry>> ListEntriesIfAny(const std::string& dir, size_t max) {
  auto entries = ListEntries(dir, max);
  // Only ENOENT reads as empty; a plain file at dir gives ENOTDIR and stays an error.
  if (!entries.ok() && entries.error().Errno() == ENOENT) return std::vector<DirEntry>{};
  return entries;
}

base::Result<std::vector<std::string>> ListIfAny(const std::string& dir, size_t max) {
  auto entries = ListEntriesIfAny(dir, max);
  if (!entries.ok()) return entries.error();
  return namesOf(std::move(*entries));
}

// Climbs towards the root by calling itself on the parent until stat finds something, then makes
// the directories on the way back down. Any stat failure leads to the parent, so for
// "file/sub/more" beneath a plain file the error comes from "file".
base::Error MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::Error::FromErrno(ENOTDIR, "mkdir " + path);
  }

  // Make the parent first; trailing slashes do not start a new element.
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  // For "a/b//c/", end drops the last slash and start lands on "c" at 5, so the parent passed on
  // is "a/b/", which in turn passes on "a".
  size_t start = end;
  while (start > 0 && path[start - 1] != '/') --start;
  // A start of 0 is a single relative name and 1 a child of the root; neither has a parent to
  // make.
  if (start > 1) {
    if (auto err = MkdirAll(path.substr(0, start - 1), mode)) return err;
  }

  Announce(Change::kMkdir, path);
  if (::mkdir(path.c_str(), mode) != 0) {
    // Saved before the lstat below can replace it.
    int err = errno;
    // Someone else may have made it meanwhile, or it exists and the mkdir
    // error is the less helpful one: a directory is all that was asked.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return base::Error::FromErrno(err, "mkdir " + path);
  }
  return {};
}

std::string Dir(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept in the cut, so "/a" yields "/" and not an empty text; "a/../../b" is cut to
  // "a/../../" and cleans to "..".
  return base::CleanPath(path.substr(0, slash + 1));
}

std::string Base(std::string_view path) {
  // Tested before the slashes are stripped: an empty path gives ".", while one that becomes empty
  // by the stripping held slashes alone and gives "/".
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

std::string Join(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  // An empty first part must not reach the joining below, where "" and "b" would become the
  // absolute "/b".
  if (a.empty()) return base::CleanPath(b);
  if (b.empty()) return base::CleanPath(a);
  std::string joined;
  joined.reserve(a.size() + 1 + b.size());
  joined.append(a).append("/").append(b);
  return base::CleanPath(joined);
}

// Every stat failure reads as false, so a path behind a directory that may not be searched looks
// the same as a missing one.
bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

base::Result<struct stat> Stat(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return base::Error::FromErrno(errno, "stat " + path);
  return st;
}

base::Result<struct stat> Lstat(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return base::Error::FromErrno(errno, "lstat " + path);
  return st;
}

}  // namespace fsutil
