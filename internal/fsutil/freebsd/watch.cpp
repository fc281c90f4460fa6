#include "internal/fsutil/watch.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

#include <sys/event.h>
#include <sys/mount.h>
#include <sys/param.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "internal/fsutil/fd.h"

namespace fsutil {

struct Watch::Impl {
  fsutil::Fd queue;                 // the kqueue; its events are never taken
  std::vector<fsutil::Fd> watched;  // a vnode event lasts while its descriptor is open
};

namespace {

constexpr unsigned kVnodeEvents =
    NOTE_DELETE | NOTE_WRITE | NOTE_EXTEND | NOTE_ATTRIB | NOTE_LINK | NOTE_RENAME | NOTE_REVOKE;

// A directory on the way to a watched path: itself removed, renamed or its
// permissions changed (not a write: names coming and going in it).
constexpr unsigned kSelfEvents = NOTE_DELETE | NOTE_ATTRIB | NOTE_RENAME | NOTE_REVOKE;

base::Error add(Watch::Impl& impl, fsutil::Fd fd, unsigned events = kVnodeEvents) {
  struct kevent ev;
  EV_SET(&ev, fd.get(), EVFILT_VNODE, EV_ADD | EV_CLEAR, events, 0, nullptr);
  if (::kevent(impl.queue.get(), &ev, 1, nullptr, 0, nullptr) != 0)
    return base::Error::FromErrno(errno, "kevent");
  impl.watched.push_back(std::move(fd));
  return {};
}

// Watches name under dir (AT_FDCWD for a path), which is not a link, and
// says what fstat found there.
base::Result<struct stat> addAt(Watch::Impl& impl, int dir, const std::string& name) {
  fsutil::Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return base::Error::FromErrno(errno, "open " + name);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return base::Error::FromErrno(errno, "stat " + name);
  if (!OnLocalFileSystem(fd.get())) return base::Error::New(name + " is on a network file system");
  if (auto err = add(impl, std::move(fd))) return err;
  return st;
}

}  // namespace

base::Result<std::unique_ptr<Watch>> Watch::Open() {
  auto impl = std::make_unique<Impl>();
  impl->queue = fsutil::Fd(::kqueue());
  if (!impl->queue) return base::Error::FromErrno(errno, "kqueue");
  struct kevent ev;
  EV_SET(&ev, 0, EVFILT_FS, EV_ADD | EV_CLEAR, 0, 0, nullptr);
  if (::kevent(impl->queue.get(), &ev, 1, nullptr, 0, nullptr) != 0)
    return base::Error::FromErrno(errno, "kevent");
  return std::unique_ptr<Watch>(new Watch(std::move(impl)));
}

Watch::Watch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Watch::~Watch() = default;

base::Error Watch::AddDir(int dir) {
  fsutil::Fd fd(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (!fd) return base::Error::FromErrno(errno, "dup");
  return add(*impl_, std::move(fd));
}

base::Error Watch::AddEntry(int dir, const char* name) {
  auto seen = addAt(*impl_, dir, name);
  if (!seen.ok()) return seen.error();
  return {};
}

base::Result<struct stat> Watch::AddPath(const std::string& path) { return addAt(*impl_, AT_FDCWD, path); }

base::Error Watch::addSelf(const std::string& dir) {
  // O_NOFOLLOW refuses a link.
  fsutil::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return base::Error::FromErrno(errno, "open " + dir);
  if (!OnLocalFileSystem(fd.get())) return base::Error::New(dir + " is on a network file system");
  return add(*impl_, std::move(fd), kSelfEvents);
}

bool Watch::poll() const {
  struct pollfd fd = {impl_->queue.get(), POLLIN, 0};
  return ::poll(&fd, 1, 0) != 0;
}

bool Watch::HoldsDescriptors() { return true; }

bool OnLocalFileSystem(int fd) {
  struct statfs fs;
  return ::fstatfs(fd, &fs) == 0 && (fs.f_flags & MNT_LOCAL) != 0;
}

}  // namespace fsutil
