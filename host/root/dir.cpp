/*
 * Resolves handle paths one component at a time from an open root descriptor, so that symbolic
 * links in the directories of a path are read and reinterpreted here instead of by the kernel.
 * Operations on a single entry go through parent(), which cleans the path, has walk() open the
 * directory part and returns that descriptor with the last name; the system call then acts on this
 * pair. OpenDir hands the complete path to walk() instead, so a link in its last component is
 * followed too. The root descriptor is where each walk starts, while the stored host path serves
 * Host() for naming files.
 */
#include "host/root/dir.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "internal/base/text.h"
#include "internal/fsutil/files.h"
#include "internal/fsutil/ops.h"

namespace hostroot {

namespace {

// Links followed through the directories of one path. Loops end here; an
// honest layout needs a handful.
constexpr int kMaxDirLinks = 40;

// Drops empty and "." parts, so "a//./b" gives a and b, and "." gives nothing. A ".." would be
// kept, which is why paths are cleaned before they come here. The views point into rel, whose
// storage must outlive them.
std::vector<std::string_view> components(std::string_view rel) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos <= rel.size()) {
    size_t slash = rel.find('/', pos);
    if (slash == std::string_view::npos) slash = rel.size();
    std::string_view c = rel.substr(pos, slash - pos);
    if (!c.empty() && c != ".") out.push_back(c);
    pos = slash + 1;
  }
  return out;
}

// Joins the half-open range [from, to): for a, b, c the range 1 to 3 gives "b/c", and an empty
// range gives "".
std::string joinRange(const std::vector<std::string_view>& parts, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (!out.empty()) out += '/';
    out.append(parts[i]);
  }
  return out;
}

// A path inside the root as a handle path: cleaned as if absolute, so ".."
// stops at the root.
std::string inside(std::string_view p) {
  // Handle paths are relative, so the leading slash is cut: "../etc" cleans to "/etc" and becomes
  // "etc".
  std::string clean = base::CleanPath("/" + std::string(p));
  return clean == "/" ? "." : clean.substr(1);
}

base::Result<std::string> readlinkAt(int dir, const std::string& name, const std::string& host) {
  char buf[PATH_MAX];
  ssize_t n = ::readlinkat(dir, name.c_str(), buf, sizeof buf);
  if (n < 0) return base::Error::FromErrno(errno, "readlink " + host);
  // readlinkat neither terminates the buffer nor reports truncation, so a completely filled buffer
  // may hold a shortened target and is refused.
  if (static_cast<size_t>(n) >= sizeof buf) return base::Error::FromErrno(ENAMETOOLONG, "readlink " + host);
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

base::Result<RootDir> RootDir::Open(const std::string& root) {
  auto fd = fsutil::Open(root, O_RDONLY | O_DIRECTORY);
  if (!fd.ok()) return fd.error();
  return RootDir(std::move(*fd), root);
}

std::string RootDir::Host(std::string_view rel) const { return fsutil::Join(root_, rel); }

// Each link rewrites the whole path and the walk starts over from the root. With a/l pointing to
// ../b, walking "a/l/c" builds "/a/../b/c", which cleans to "b/c". The components before the link
// were already found not to be links, so cancelling them against ".." on the text is correct.
base::Result<fsutil::Fd> RootDir::walk(std::string_view dir) const {
  std::string path(dir);
  // The count lives outside the restarts, so a cycle adds up across them: 40 links are followed
  // and the next one gives ELOOP.
  for (int links = 0;;) {
    auto parts = components(path);
    // Opens a separate descriptor so that fd_ stays with the object for later calls. For a path
    // without components it is the result.
    fsutil::Fd cur(::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!cur) return base::Error::FromErrno(errno, "open " + root_);
    bool relinked = false;
    for (size_t i = 0; i < parts.size() && !relinked; ++i) {
      std::string name(parts[i]);
      std::string here = Host(joinRange(parts, 0, i + 1));
      struct stat st;
      if (::fstatat(cur.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return base::Error::FromErrno(errno, "lstat " + here);
      }
      if (S_ISLNK(st.st_mode)) {
        if (++links > kMaxDirLinks) return base::Error::FromErrno(ELOOP, "open " + here);
        auto target = readlinkAt(cur.get(), name, here);
        if (!target.ok()) return target.error();
        // An absolute target starts again at the root; a relative one is
        // read from the link's own directory.
        std::string base = target->starts_with('/') ? *target : "/" + joinRange(parts, 0, i) + "/" + *target;
        // The assignment invalidates the views in parts; setting relinked ends the inner loop
        // before they are used again.
        path = inside(base + "/" + joinRange(parts, i + 1, parts.size()));
        relinked = true;
        continue;
      }
      // O_NOFOLLOW makes the open fail if the entry became a link after the fstatat above.
      int next = ::openat(cur.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0) return base::Error::FromErrno(errno, "open " + here);
      cur.reset(next);
    }
    if (!relinked) return cur;
  }
}

// "a/b/c" yields the directory a/b and the name "c"; "c" yields the root and "c"; the root itself
// yields the root and ".".
base::Result<RootDir::Parent> RootDir::parent(std::string_view rel) const {
  std::string p = inside(rel);
  size_t slash = p.rfind('/');
  std::string dir = slash == std::string::npos ? "." : p.substr(0, slash);
  std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
  auto fd = walk(dir);
  if (!fd.ok()) return fd.error();
  return Parent{std::move(*fd), std::move(name)};
}

base::Result<struct stat> RootDir::Lstat(std::string_view rel) const {
  auto p = parent(rel);
  if (!p.ok()) return p.error();
  struct stat st;
  if (::fstatat(p->dir.get(), p->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return base::Error::FromErrno(errno, "lstat " + Host(rel));
  }
  return st;
}

base::Result<std::string> RootDir::Readlink(std::string_view rel) const {
  auto p = parent(rel);
  if (!p.ok()) return p.error();
  return readlinkAt(p->dir.get(), p->name, Host(rel));
}

base::Result<fsutil::Fd> RootDir::OpenAt(std::string_view rel, int flags, mode_t mode) const {
  auto p = parent(rel);
  if (!p.ok()) return p.error();
  // Only an open interrupted by a signal is tried again; another errno goes straight to the
  // caller.
  for (;;) {
    int fd = ::openat(p->dir.get(), p->name.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd >= 0) return fsutil::Fd(fd);
    if (errno != EINTR) return base::Error::FromErrno(errno, "open " + Host(rel));
  }
}

base::Result<fsutil::Fd> RootDir::OpenDir(std::string_view rel) const { return walk(inside(rel)); }

base::Error RootDir::Mkdir(std::string_view rel, mode_t mode) const {
  auto p = parent(rel);
  if (!p.ok()) return p.error();
  const std::string host = Host(rel);
  if (auto err = fsutil::MkdirAt(p->dir.get(), p->name, mode, host, "mkdir " + host)) return err;
  // The umask has had its say at mkdir; the mode asked for is the contract.
  fsutil::Fd made(::openat(p->dir.get(), p->name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // A failure here leaves the new directory in place, and a failed reopen is reported under the
  // same "chmod" label.
  if (!made || ::fchmod(made.get(), mode) != 0) return base::Error::FromErrno(errno, "chmod " + Host(rel));
  return {};
}

// Both parents are resolved before the rename, so a bad directory on either side fails with
// neither name touched.
base::Error RootDir::Rename(std::string_view from, std::string_view to) const {
  auto a = parent(from);
  if (!a.ok()) return a.error();
  auto b = parent(to);
  if (!b.ok()) return b.error();
  return fsutil::RenameAt(a->dir.get(), a->name, b->dir.get(), b->name, Host(to),
                          "rename " + Host(from) + " " + Host(to));
}

base::Error RootDir::Link(std::string_view from, std::string_view to) const {
  auto a = parent(from);
  if (!a.ok()) return a.error();
  auto b = parent(to);
  if (!b.ok()) return b.error();
  return fsutil::LinkAt(a->dir.get(), a->name, b->dir.get(), b->name, Host(to),
                        "link " + Host(from) + " " + Host(to));
}

base::Error RootDir::Unlink(std::string_view rel) const {
  auto p = parent(rel);
  if (!p.ok()) return p.error();
  return fsutil::UnlinkAt(p->dir.get(), p->name, 0, Host(rel), "remove " + Host(rel));
}

}  // namespace hostroot
