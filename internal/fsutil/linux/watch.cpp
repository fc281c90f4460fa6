#include "internal/fsutil/watch.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <unistd.h>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include "internal/fsutil/fd.h"

namespace fsutil {

struct Watch::Impl {
  fsutil::Fd notify;  // the inotify instance; its queue is never read
  fsutil::Fd mounts;  // /proc/self/mountinfo, which polls as changed after a mount
};

namespace {

constexpr uint32_t kDirEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_ATTRIB |
                                IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;
constexpr uint32_t kFileEvents = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;

// The watch goes on the very file fd is open on, through its name under
// /proc, not on whatever a path names by then.
base::Error addFd(int notify, int fd, uint32_t events) {
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (::inotify_add_watch(notify, path.c_str(), events) < 0)
    return base::Error::FromErrno(errno, "inotify_add_watch");
  return {};
}

// Watches name under dir (AT_FDCWD for a path), the file itself and not
// where a link there leads, and says what fstat found there.
base::Result<struct stat> watchAt(int notify, int dir, const std::string& name) {
  fsutil::Fd fd(::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return base::Error::FromErrno(errno, "open " + name);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return base::Error::FromErrno(errno, "stat " + name);
  if (S_ISLNK(st.st_mode) || !OnLocalFileSystem(fd.get()))
    return base::Error::New(name + " is a link or on a network file system");
  if (auto err = addFd(notify, fd.get(), S_ISDIR(st.st_mode) ? kDirEvents : kFileEvents)) return err;
  return st;
}

}  // namespace

base::Result<std::unique_ptr<Watch>> Watch::Open() {
  auto impl = std::make_unique<Impl>();
  impl->notify = fsutil::Fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!impl->notify) return base::Error::FromErrno(errno, "inotify_init1");
  impl->mounts = fsutil::Fd(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
  if (!impl->mounts) return base::Error::FromErrno(errno, "open /proc/self/mountinfo");
  return std::unique_ptr<Watch>(new Watch(std::move(impl)));
}

Watch::Watch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Watch::~Watch() = default;

base::Error Watch::AddDir(int dir) { return addFd(impl_->notify.get(), dir, kDirEvents | IN_ONLYDIR); }

base::Error Watch::AddEntry(int dir, const char* name) {
  auto seen = watchAt(impl_->notify.get(), dir, name);
  if (!seen.ok()) return seen.error();
  return {};
}

base::Result<struct stat> Watch::AddPath(const std::string& path) {
  return watchAt(impl_->notify.get(), AT_FDCWD, path);
}

bool Watch::poll() const {
  struct pollfd fds[2] = {{impl_->notify.get(), POLLIN, 0}, {impl_->mounts.get(), POLLPRI, 0}};
  const int n = ::poll(fds, 2, 0);
  // A failed poll cannot tell: count it as a change.
  return n != 0;
}

bool Watch::HoldsDescriptors() { return false; }

bool OnLocalFileSystem(int fd) {
  struct statfs fs;
  if (::fstatfs(fd, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0x6969:      // NFS
    case 0x517B:      // SMB
    case 0xFF534D42:  // CIFS
    case 0xFE534D42:  // SMB2
    case 0x65735546:  // FUSE
    case 0x73757245:  // Coda
    case 0x564C:      // NCP
    case 0x01021997:  // 9P
    case 0x6B414653:  // AFS
    case 0x5346414F:  // OpenAFS
    case 0x47504653:  // GPFS
    case 0x00C36400:  // Ceph
      return false;
    default:
      return true;
  }
}

}  // namespace fsutil
