// Confined file access: every listing and change of the trust store is made
// of these few primitives over the root handle.
#include "internal/fsutil/files.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

#include <fmt/format.h>
#include <sys/stat.h>

#include "host/truststore/ops.h"
#include "internal/base/text.h"
#include "internal/fsutil/write.h"

namespace truststore {

namespace {

std::string dirOf(std::string_view p) {
  size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? "." : std::string(p.substr(0, slash));
}

std::string baseOf(std::string_view p) {
  size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

}  // namespace

bool isNotExist(const base::Error& e) { return e && e.Errno() == ENOENT; }

std::string rel(std::string_view path) {
  std::string clean = base::CleanPath("/" + std::string(path));
  return clean == "/" ? "." : clean.substr(1);
}

base::Result<std::string> resolve(const RootDir& h, std::string_view p) {
  std::string path(p);
  for (int links = 0;; ++links) {
    auto st = h.Lstat(path);
    if (!st.ok()) return st.error();
    if (!S_ISLNK(st->st_mode)) return path;
    if (links == kMaxLinks) return base::Fail("{}: more than {} symbolic links", path, kMaxLinks);
    auto target = h.Readlink(path);
    if (!target.ok()) return target.error();
    // certctl links its copies to absolute paths such as
    // /usr/share/certs/trusted/x.pem: they mean that path inside the root.
    if (target->starts_with('/')) {
      path = rel(*target);
    } else {
      path = rel(base::CleanPath(fsutil::Dir("/" + path) + "/" + *target));
    }
  }
}

base::Result<std::string> readFile(const RootDir& h, std::string_view p) {
  auto target = resolve(h, p);
  if (!target.ok()) return target.error();
  auto st = h.Lstat(*target);
  if (!st.ok()) return st.error();
  auto notRegular = [&] { return base::Fail("{} is not a regular file", p); };
  // Checked before opening as well as after: opening a named pipe would wait
  // for a writer, and opening a device can do things.
  if (!S_ISREG(st->st_mode)) return notRegular();
  auto fd = h.OpenAt(*target, O_RDONLY | O_NONBLOCK);
  if (!fd.ok()) return fd.error();
  struct stat fst;
  if (::fstat(fd->get(), &fst) != 0) return base::Error::FromErrno(errno, "stat " + h.Host(*target));
  if (!S_ISREG(fst.st_mode)) return notRegular();

  auto out = fsutil::ReadLimitedFrom(fd->get(), h.Host(*target), kMaxFileBytes);
  if (!out.ok() && out.error().Is(fsutil::kFileTooLarge)) {
    return base::Fail("{} is larger than {} bytes", p, kMaxFileBytes);
  }
  return out;
}

base::Result<std::vector<DirEntry>> readDir(const RootDir& h, std::string_view p) {
  auto target = resolve(h, p);
  if (!target.ok()) return target.error();
  auto fd = h.OpenDir(*target);
  if (!fd.ok()) return fd.error();
  auto entries = fsutil::ListEntriesAt(fd->get(), h.Host(*target), kMaxDirEntries);
  if (!entries.ok() && entries.error().Is(fsutil::kTooManyEntries)) {
    return base::Fail("{} holds more than {} entries; it is not read", p, kMaxDirEntries);
  }
  return entries;
}

namespace {

// The file is written by the one writer without its own flush, so that a
// failed flush is told apart from a file that never came into place.
base::Error flushAfter(const RootDir& h, std::string_view target, base::Error err, bool* placed) {
  if (placed != nullptr) *placed = !err;
  if (err) return err;
  return syncDir(h, dirOf(target));
}

fsutil::AtomicOptions unflushed() {
  fsutil::AtomicOptions opts;
  opts.dir_sync = fsutil::DirSync::kNone;
  return opts;
}

}  // namespace

base::Error writeFile(const RootDir& h, std::string_view target, std::string_view bytes, mode_t mode,
                      bool* placed) {
  if (placed != nullptr) *placed = false;
  auto dir = h.OpenDir(dirOf(target));
  if (!dir.ok()) return dir.error();
  return flushAfter(
      h, target,
      fsutil::WriteFileAtomicAt(dir->get(), baseOf(target), h.Host(target), bytes, mode, unflushed()),
      placed);
}

base::Error createExclusive(const RootDir& h, std::string_view target, std::string_view bytes, mode_t mode,
                            bool* placed) {
  if (placed != nullptr) *placed = false;
  auto dir = h.OpenDir(dirOf(target));
  if (!dir.ok()) return dir.error();
  return flushAfter(
      h, target, fsutil::CreateFileAt(dir->get(), baseOf(target), h.Host(target), bytes, mode, unflushed()),
      placed);
}

base::Error syncDir(const RootDir& h, std::string_view dir) {
  auto fd = h.OpenDir(dir);
  if (!fd.ok()) return fd.error();
  return fsutil::FlushDirAt(fd->get(), h.Host(dir));
}

base::Error mkdirAll(const RootDir& h, std::string_view dir) {
  std::string p = rel(dir);
  if (p == ".") return {};
  size_t pos = 0;
  for (;;) {
    size_t slash = p.find('/', pos);
    std::string prefix = p.substr(0, slash);
    auto fd = h.OpenDir(prefix);
    if (!fd.ok()) {
      if (!isNotExist(fd.error())) return fd.error();
      if (auto err = h.Mkdir(prefix, kDirMode)) {
        // Made meanwhile by someone else is as good as made here.
        if (err.Errno() != EEXIST || !h.OpenDir(prefix).ok()) return err;
      }
    }
    if (slash == std::string::npos) return {};
    pos = slash + 1;
  }
}

std::string existing(std::string hostPath) {
  for (;;) {
    struct stat st;
    if (::stat(hostPath.c_str(), &st) == 0) return hostPath;
    std::string parent = fsutil::Dir(hostPath);
    if (parent == hostPath) return hostPath;
    hostPath = parent;
  }
}

std::optional<HashName> parseHashName(std::string_view name) {
  // "^([0-9a-f]{8})\.([0-9]+)$"
  if (name.size() < 10 || name[8] != '.') return std::nullopt;
  for (size_t i = 0; i < 8; ++i) {
    char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  HashName out{std::string(name.substr(0, 8)), 0};
  for (size_t i = 9; i < name.size(); ++i) {
    char c = name[i];
    if (c < '0' || c > '9') return std::nullopt;
    // A number no copy could reach is no copy's name.
    if (out.number > (UINT64_MAX - 9) / 10) return std::nullopt;
    out.number = out.number * 10 + static_cast<uint64_t>(c - '0');
  }
  return out;
}

}  // namespace truststore
