#include "internal/fsutil/files.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <mutex>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>
#include <sys/stat.h>

#include "host/rcconf/rcconf.h"
#include "internal/fsutil/ops.h"
#include "internal/proc/alive.h"

namespace rcconf {

namespace {

// Serialises every update of every file in this process, so that two changes
// of one file both land, one after the other.
std::mutex updateMu;

std::string describe(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISDIR(mode)) return "a directory";
  return "a special file";
}

base::Error notRegular(mode_t mode) {
  return base::Error::New(fmt::format("is {}, not a regular file", describe(mode)));
}

base::Error tooLarge(off_t size) {
  return base::Error::New(fmt::format("{} bytes is more than the {} this reads", size, kMaxBytes));
}

// Reads at most kMaxBytes + 1 bytes, so that a file that grew after it was
// measured is still caught by the parser's limit.
base::Result<std::string> readCapped(int fd) {
  std::string out;
  char buf[16384];
  while (out.size() <= kMaxBytes) {
    size_t want = std::min(sizeof buf, kMaxBytes + 1 - out.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error::FromErrno(errno, "read");
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// The file as it was when it was read: what the check against concurrent
// changes compares with.
struct oldState {
  bool present = false;
  struct stat st {};
};

struct readFile {
  std::string bytes;
  oldState old;
};

base::Result<readFile> read(int dir, const std::string& base) {
  readFile r;
  struct stat st {};
  if (::fstatat(dir, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return r;
    return base::Error::FromErrno(errno, "lstat");
  }
  if (!S_ISREG(st.st_mode)) return notRegular(st.st_mode);
  if (st.st_size > static_cast<off_t>(kMaxBytes)) return tooLarge(st.st_size);
  int raw = ::openat(dir, base.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (raw < 0) return base::Error::FromErrno(errno, "open");
  fsutil::Fd fd(raw);
  auto bytes = readCapped(fd.get());
  if (!bytes) return bytes.error();
  r.bytes = std::move(*bytes);
  r.old = oldState{true, st};
  return r;
}

base::Result<std::pair<fsutil::Fd, std::string>> createTemp(int dir, const std::string& base) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = fmt::format(".{}.{}.{}.tmp", base, ::getpid(), attempt);
    int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return std::pair{fsutil::Fd(fd), name};
    if (errno != EEXIST) return base::Error::FromErrno(errno, "create " + name);
  }
  return base::Error::New("could not create a temporary file beside it");
}

base::Error keepOwner(int fd, const struct stat& old) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Error::FromErrno(errno, "fstat");
  if (st.st_uid == old.st_uid && st.st_gid == old.st_gid) return {};
  if (::fchown(fd, old.st_uid, old.st_gid) != 0) return base::Error::FromErrno(errno, "chown");
  return {};
}

base::Error fill(int fd, const std::string& name, std::string_view bytes, const oldState& old) {
  mode_t mode = 0644;
  if (old.present) {
    if (auto err = keepOwner(fd, old.st)) return err;
    mode = old.st.st_mode & 0777;
  }
  if (::fchmod(fd, mode) != 0) return base::Error::FromErrno(errno, "chmod");
  if (auto err = fsutil::WriteAll(fd, bytes, name)) return err;
  if (::fsync(fd) != 0) return base::Error::FromErrno(errno, "fsync " + name);
  return {};
}

base::Error unchanged(int dir, const std::string& base, const oldState& old) {
  struct stat st {};
  if (::fstatat(dir, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return base::Error::FromErrno(errno, "lstat");
    if (old.present)
      return base::Error::New("the file was removed while it was being edited; nothing written");
    return {};
  }
  const struct stat& o = old.st;
  if (!old.present || st.st_dev != o.st_dev || st.st_ino != o.st_ino || st.st_size != o.st_size ||
      st.st_mtim.tv_sec != o.st_mtim.tv_sec || st.st_mtim.tv_nsec != o.st_mtim.tv_nsec) {
    return base::Error::New(
        "the file was changed by someone else while it was being edited; nothing written, try again");
  }
  return {};
}

// Replaces base in dir with bytes: a temporary file beside it, flushed, then
// renamed over it and the directory flushed.
Updated replace(int dir, const std::string& base, const std::string& shown, std::string_view bytes,
                const oldState& old) {
  int self = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (self < 0) return {false, base::Error::FromErrno(errno, "open directory")};
  fsutil::Fd dirFd(self);
  auto temp = createTemp(dirFd.get(), base);
  if (!temp) return {false, temp.error()};
  auto& [fd, name] = *temp;
  // The name is captured by its own reference: clang 14, which builds the
  // fuzz targets, cannot capture a structured binding.
  auto drop = [&n = name, d = dirFd.get(), &shown] {
    (void)fsutil::UnlinkAt(d, n, 0, fsutil::Join(fsutil::Dir(shown), n), "remove " + n);
  };
  base::Error err = fill(fd.get(), name, bytes, old);
  int closed = ::close(fd.release());
  if (!err && closed != 0) err = base::Error::FromErrno(errno, "close " + name);
  if (!err) err = unchanged(dirFd.get(), base, old);
  if (err) {
    drop();
    return {false, err};
  }
  if ((err = fsutil::RenameAt(dirFd.get(), name, dirFd.get(), base, shown, "rename " + name + " " + base))) {
    drop();
    return {false, err};
  }
  if (::fsync(dirFd.get()) != 0 && errno != EINVAL) {
    return {true, base::Fail("the file was replaced, but the change could not be flushed to disk: {}",
                               base::Cause(base::Error::FromErrno(errno)))};
  }
  return {true, {}};
}

// The process id in a temporary's name, when the name is one of ours for a
// file whose base name passes `wanted`; 0 otherwise.
long leftoverPid(std::string_view name, const std::function<bool(std::string_view)>& wanted) {
  // ".<base>.<pid>.<attempt>.tmp", the attempt 0..99.
  if (name.size() < 2 || name[0] != '.' || !name.ends_with(".tmp")) return 0;
  std::string_view rest = name.substr(1, name.size() - 5);
  size_t dot = rest.rfind('.');
  if (dot == std::string_view::npos) return 0;
  std::string_view attempt = rest.substr(dot + 1);
  rest = rest.substr(0, dot);
  dot = rest.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return 0;
  std::string_view pid = rest.substr(dot + 1), base = rest.substr(0, dot);
  auto digits = [](std::string_view t, size_t most) {
    return !t.empty() && t.size() <= most && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!digits(attempt, 2) || !digits(pid, 9) || (pid.size() > 1 && pid[0] == '0') || !wanted(base)) return 0;
  return std::stol(std::string(pid));
}

bool otherProcessRuns(long pid) { return pid != static_cast<long>(::getpid()) && proc::Alive(pid); }

base::Error settleIn(const std::string& dirPath, const std::function<bool(std::string_view)>& wanted) {
  auto dir = fsutil::Open(dirPath, O_RDONLY | O_DIRECTORY);
  if (!dir) return dir.error().Errno() == ENOENT ? base::Error() : dir.error();
  // The stream reads a descriptor of its own, so dir stays ours for the
  // removals.
  int listed = ::openat(dir->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return base::Error::FromErrno(errno, "open " + dirPath);
  DIR* d = ::fdopendir(listed);
  if (d == nullptr) {
    ::close(listed);
    return base::Error::FromErrno(errno, "open " + dirPath);
  }
  std::unique_ptr<DIR, int (*)(DIR*)> own(d, ::closedir);
  std::vector<std::string> stale;
  while (struct dirent* e = ::readdir(d)) {
    long pid = leftoverPid(e->d_name, wanted);
    if (pid > 0 && !otherProcessRuns(pid)) stale.emplace_back(e->d_name);
  }
  base::Error first;
  for (const auto& name : stale) {
    struct stat st {};
    if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
    const std::string path = fsutil::Join(dirPath, name);
    if (auto err = fsutil::UnlinkAt(dir->get(), name, 0, path, "remove " + path);
        err && err.Errno() != ENOENT && !first) {
      first = err;
    }
  }
  if (!stale.empty() && ::fsync(dir->get()) != 0 && errno != EINVAL && !first) {
    first = base::Error::FromErrno(errno, "sync " + dirPath);
  }
  return first;
}

}  // namespace

base::Error Settle(const std::string& path) {
  std::lock_guard lock(updateMu);
  const std::string base = fsutil::Base(path);
  return settleIn(fsutil::Dir(path), [&base](std::string_view b) { return b == base; });
}

base::Error SettleDir(const std::string& dir) {
  std::lock_guard lock(updateMu);
  return settleIn(dir, [](std::string_view) { return true; });
}

base::Result<File> Load(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return File{};
    return base::Fail("{}: {}", path, base::Cause(base::Error::FromErrno(errno)));
  }
  if (!S_ISREG(st.st_mode)) return base::Fail("{}: {}", path, base::Cause(notRegular(st.st_mode)));
  if (st.st_size > static_cast<off_t>(kMaxBytes))
    return base::Fail("{}: {}", path, base::Cause(tooLarge(st.st_size)));
  auto fd = fsutil::Open(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return base::Fail("{}: {}", path, base::Cause(base::Error::FromErrno(fd.error().Errno())));
  auto bytes = readCapped(fd->get());
  if (!bytes) return base::Fail("{}: {}", path, base::Cause(bytes.error()));
  return Parse(*bytes);
}

Updated Update(const std::string& path, const Edit& edit) {
  std::lock_guard lock(updateMu);
  auto wrap = [&path](const base::Error& err) { return base::Fail("{}: {}", path, base::Cause(err)); };
  const std::string dirPath = fsutil::Dir(path);
  const std::string base = fsutil::Base(path);
  if (base == "." || base == ".." || base == "/")
    return {false, wrap(base::Error::New("is not a file name"))};
  auto dir = fsutil::Open(dirPath, O_RDONLY | O_DIRECTORY);
  if (!dir) return {false, dir.error()};

  auto got = read(dir->get(), base);
  if (!got) return {false, wrap(got.error())};
  auto file = Parse(got->bytes);
  if (!file) return {false, wrap(file.error())};
  if (auto err = edit(*file)) return {false, wrap(err)};
  std::string bytes = file->Bytes();
  if (bytes == got->bytes) return {false, {}};
  Updated u = replace(dir->get(), base, path, bytes, got->old);
  if (u.err) u.err = wrap(u.err);
  return u;
}

}  // namespace rcconf
