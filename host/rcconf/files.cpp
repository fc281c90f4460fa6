#include "internal/fsutil/files.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>
#include <sys/stat.h>

#include "host/rcconf/rcconf.h"
#include "internal/fsutil/hidden.h"
#include "internal/fsutil/ops.h"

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

// A refusal that says itself that nothing was written, known as such
// (base::ErrUnchanged) without saying it twice.
base::Error nothingWritten(std::string text) { return base::Error::Wrap(std::move(text), {base::ErrUnchanged}); }

base::Error unchanged(int dir, const std::string& base, const oldState& old) {
  struct stat st {};
  if (::fstatat(dir, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return base::Error::FromErrno(errno, "lstat");
    if (old.present) return nothingWritten("the file was removed while it was being edited; nothing written");
    return {};
  }
  const struct stat& o = old.st;
  if (!old.present || st.st_dev != o.st_dev || st.st_ino != o.st_ino || st.st_size != o.st_size ||
      st.st_mtim.tv_sec != o.st_mtim.tv_sec || st.st_mtim.tv_nsec != o.st_mtim.tv_nsec) {
    return nothingWritten(
        "the file was changed by someone else while it was being edited; nothing written, try again");
  }
  return {};
}

// Replaces base in dir with bytes through the one writer: a temporary file
// beside it (".<base>.<pid>.<stamp>.<attempt>.tmp": its maker, fsutil/hidden.h) with the old file's owner and
// permission bits, flushed, checked against a change by someone else,
// renamed over it and the directory flushed. Its error means the file was
// not replaced; a failed flush after the rename is kept in made.
base::Error replace(int dir, const std::string& base, const std::string& shown, std::string_view bytes,
                    const oldState& old, base::Made& made) {
  fsutil::AtomicOptions opts;
  opts.temp = fsutil::HiddenForm::Dotted();
  opts.rename_names = fsutil::RenameNames::kNames;
  mode_t mode = 0644;
  if (old.present) {
    opts.owner = std::pair{old.st.st_uid, old.st.st_gid};
    // The nine permission bits only: no set-id or sticky bit is carried over.
    mode = old.st.st_mode & 0777;
  }
  opts.before_rename = [&] { return unchanged(dir, base, old); };
  return made.Keep(fsutil::WriteFileAtomicAt(dir, base, shown, bytes, mode, opts));
}

// The temporaries of the update of a file whose base name passes `wanted`
// that a process that is gone left in dirPath.
base::Error settleIn(const std::string& dirPath, std::function<bool(std::string_view)> wanted) {
  return fsutil::Settle(dirPath, {{fsutil::HiddenForm::Dotted(), std::move(wanted)}});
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

base::Result<bool> Update(const std::string& path, const Edit& edit, base::Made& made) {
  std::lock_guard lock(updateMu);
  auto wrap = [&path](const base::Error& err) { return base::Fail("{}: {}", path, base::Cause(err)); };
  const std::string dirPath = fsutil::Dir(path);
  const std::string base = fsutil::Base(path);
  if (base == "." || base == ".." || base == "/") return wrap(base::Error::New("is not a file name"));
  auto dir = fsutil::Open(dirPath, O_RDONLY | O_DIRECTORY);
  if (!dir) return dir.error();

  auto got = read(dir->get(), base);
  if (!got) return wrap(got.error());
  auto file = Parse(got->bytes);
  if (!file) return wrap(file.error());
  if (auto err = edit(*file)) return wrap(err);
  std::string bytes = file->Bytes();
  if (bytes == got->bytes) return false;
  if (auto err = replace(dir->get(), base, path, bytes, got->old, made)) return base::Unchanged(wrap(err));
  return true;
}

}  // namespace rcconf
