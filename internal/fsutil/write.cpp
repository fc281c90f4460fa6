#include "internal/fsutil/write.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <sys/stat.h>

#include "internal/fsutil/fd.h"
#include "internal/fsutil/files.h"
#include "internal/fsutil/hooks.h"
#include "internal/fsutil/ops.h"

namespace fsutil {

base::Error MadeButUnflushed(const base::Error& flushErr) {
  return base::Error::Wrap(
      fmt::format("the change was made, but {}; it may not survive a crash", flushErr.Text()),
      {base::ErrUnflushed, flushErr});
}

HiddenForm TempForm() { return HiddenForm::Marked(".tmp-"); }

namespace {

constexpr int kTries = 100;

// A temporary being written: removed on every way out until kept.
class Temp {
 public:
  Temp(int dir, const std::string& path) : dir_(dir), path_(path) {}
  ~Temp() {
    if (live_) (void)UnlinkAt(dir_, name_, 0, shown(), "remove " + shown());
  }
  Temp(const Temp&) = delete;
  Temp& operator=(const Temp&) = delete;

  const std::string& name() const { return name_; }
  std::string shown() const { return Join(Dir(path_), name_); }
  // Renamed or linked away: nothing of ours is left under the name.
  void gone() { live_ = false; }

  base::Error write(const std::string& target, std::string_view data, mode_t mode,
                    const AtomicOptions& opts) {
    Fd fd;
    if (auto err = create(target, opts, fd)) return err;
    const std::string at = shown();
    if (opts.owner) {
      struct stat st {};
      if (::fstat(fd.get(), &st) != 0) return base::Error::FromErrno(errno, "stat " + at);
      if ((st.st_uid != opts.owner->first || st.st_gid != opts.owner->second) &&
          ::fchown(fd.get(), opts.owner->first, opts.owner->second) != 0) {
        return base::Error::FromErrno(errno, "chown " + at);
      }
    }
    // The umask has had its say at open; the mode asked for is the contract.
    // Set before a byte is written, so a key is never readable by others.
    if (::fchmod(fd.get(), mode & 07777) != 0) return base::Error::FromErrno(errno, "chmod " + at);
    if (auto err = WriteAll(fd.get(), data, at)) return err;
    if (const FlushHook hook = flushHook.load(std::memory_order_acquire)) {
      if (const int err = hook(FlushOf::kFile, at)) return base::Error::FromErrno(err, "sync " + at);
    }
    if (::fsync(fd.get()) != 0) return base::Error::FromErrno(errno, "sync " + at);
    // A close error can be the first report of a failed write on some file
    // systems; EINTR still closed the descriptor, and the data is flushed.
    if (::close(fd.release()) != 0 && errno != EINTR) return base::Error::FromErrno(errno, "close " + at);
    return {};
  }

 private:
  base::Error create(const std::string& target, const AtomicOptions& opts, Fd& fd) {
    const HiddenForm form = opts.temp.value_or(TempForm());
    for (int attempt = 0; attempt < kTries; ++attempt) {
      const std::string token = form.Attempts() ? std::to_string(attempt) : NewToken();
      name_ = form.Name(target, token);
      base::Error err = open(O_EXCL, fd);
      if (!err) return {};
      if (err.Errno() != EEXIST) return err;
    }
    return base::Error::Wrap("could not create a temporary file beside it", {base::Error::FromErrno(EEXIST)});
  }

  base::Error open(int how, Fd& fd) {
    for (;;) {
      int raw = ::openat(dir_, name_.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | how, 0600);
      if (raw >= 0) {
        fd.reset(raw);
        live_ = true;
        return {};
      }
      if (errno != EINTR) return base::Error::FromErrno(errno, "open " + shown());
    }
  }

  int dir_;
  const std::string& path_;
  std::string name_;
  bool live_ = false;
};

base::Error flushDir(int dir, const std::string& path, DirSync how) {
  if (how == DirSync::kNone) return {};
  base::Error err = FlushDirAt(dir, Dir(path));
  if (!err) return {};
  return MadeButUnflushed(err);
}

}  // namespace

base::Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                            const AtomicOptions& opts) {
  const std::string base = Base(path);
  // A path that names a directory ("/", "x/..", "x/") has no file to replace.
  if (path.empty() || path.back() == '/' || base == "." || base == ".." || base == "/") {
    return base::Error::FromErrno(EINVAL, "write " + path);
  }
  auto dir = Open(Dir(path), O_RDONLY | O_DIRECTORY);
  if (!dir.ok()) return dir.error();
  return WriteFileAtomicAt(dir->get(), base, path, data, mode, opts);
}

base::Error WriteFileAtomicAt(int dir, const std::string& name, const std::string& path,
                              std::string_view data, mode_t mode, const AtomicOptions& opts) {
  Temp temp(dir, path);
  if (auto err = temp.write(name, data, mode, opts)) return err;
  if (opts.before_rename) {
    if (auto err = opts.before_rename()) return err;
  }
  std::string context;
  switch (opts.rename_names) {
    case RenameNames::kPaths:
      context = "rename " + temp.shown() + " " + path;
      break;
    case RenameNames::kTempName:
      context = "rename " + temp.name() + " " + path;
      break;
    case RenameNames::kNames:
      context = "rename " + temp.name() + " " + name;
      break;
  }
  if (auto err = RenameAt(dir, temp.name(), dir, name, path, context)) return err;
  temp.gone();
  return flushDir(dir, path, opts.dir_sync);
}

base::Error CreateFileAt(int dir, const std::string& name, const std::string& path, std::string_view data,
                         mode_t mode, const AtomicOptions& opts) {
  base::Error linked;
  {
    Temp temp(dir, path);
    if (auto err = temp.write(name, data, mode, opts)) return err;
    if (opts.before_rename) {
      if (auto err = opts.before_rename()) return err;
    }
    // A link never replaces a name: the file appears whole or not at all.
    linked = LinkAt(dir, temp.name(), dir, name, path, "link " + temp.shown() + " " + path);
    // The temporary goes as the scope ends, linked or not.
  }
  if (linked) return linked;
  return flushDir(dir, path, opts.dir_sync);
}

}  // namespace fsutil
