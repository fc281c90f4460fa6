#include "internal/fsutil/watch.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <set>
#include <string>
#include <unistd.h>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include "internal/fsutil/fd.h"

namespace fsutil {

struct Watch::Impl {
  // The inotify instance. Its queue is read only where a directory on the
  // way to a watched path has a word: the kernel also tells of a change to
  // the attributes of anything in it, which says nothing of the path. One
  // caller reads it at a time (drain), and says so first (draining): a
  // caller that then finds the queue empty waits for what was read to be
  // told.
  fsutil::Fd notify;
  std::mutex drain;
  std::atomic<bool> draining{false};
  uint64_t mounts = 0;    // mountsSeen as the watch began
  std::set<int> whole;    // watched for everything asked of them
  std::set<int> wayOnly;  // watched only as directories on a way
};

namespace {

// The mounts and unmounts any thread has heard of: a watch that began
// before one of them says "changed".
std::atomic<uint64_t> mountsSeen{0};

// This thread's own descriptor of /proc/self/mountinfo, which polls as
// changed after a mount; -1 when it cannot be opened. The kernel's word is
// taken by the first poll of a descriptor: with a descriptor for each
// thread, no thread takes it from another before it has been counted.
//
// A descriptor opened now cannot hear of a mount made before it. The
// process's first descriptor, opened before any watch began, can: it is
// asked (by one thread at a time) as each thread opens its own, and a word
// there is counted. Without it, each opening is counted as a mount, and the
// watches begun earlier are read again once.
int threadMounts() {
  thread_local fsutil::Fd fd;
  if (fd) return fd.get();
  static std::mutex opening;
  std::lock_guard lock(opening);
  static const fsutil::Fd first(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
  // Tried again at the next question while it fails (for want of
  // descriptors, say): until then every watch asked here says "changed".
  fd = fsutil::Fd(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
  if (!fd) return -1;
  struct pollfd p = {first.get(), POLLPRI, 0};
  if (!first || ::poll(&p, 1, 0) != 0) mountsSeen.fetch_add(1);
  return fd.get();
}

constexpr uint32_t kDirEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_ATTRIB |
                                IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;
constexpr uint32_t kFileEvents = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;
// A directory on the way to a watched path: itself moved, removed or its
// permissions changed. Added to whatever this watch already asks of it, as
// the same directory may also be watched whole.
constexpr uint32_t kSelfEvents = IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_MASK_ADD;

// The watch goes on the very file fd is open on, through its name under
// /proc, not on whatever a path names by then.
base::Error addFd(Watch::Impl& impl, int fd, uint32_t events) {
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  const int wd = ::inotify_add_watch(impl.notify.get(), path.c_str(), events);
  if (wd < 0) return base::Error::FromErrno(errno, "inotify_add_watch");
  if (events == kSelfEvents) {
    if (!impl.whole.contains(wd)) impl.wayOnly.insert(wd);
  } else {
    impl.whole.insert(wd);
    impl.wayOnly.erase(wd);
  }
  return {};
}

// Watches name under dir (AT_FDCWD for a path), the file itself and not
// where a link there leads, and says what fstat found there.
base::Result<struct stat> watchAt(Watch::Impl& impl, int dir, const std::string& name) {
  fsutil::Fd fd(::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return base::Error::FromErrno(errno, "open " + name);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return base::Error::FromErrno(errno, "stat " + name);
  if (S_ISLNK(st.st_mode) || !OnLocalFileSystem(fd.get()))
    return base::Error::New(name + " is a link or on a network file system");
  if (auto err = addFd(impl, fd.get(), S_ISDIR(st.st_mode) ? kDirEvents : kFileEvents)) return err;
  return st;
}

}  // namespace

base::Result<std::unique_ptr<Watch>> Watch::Open() {
  auto impl = std::make_unique<Impl>();
  impl->notify = fsutil::Fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!impl->notify) return base::Error::FromErrno(errno, "inotify_init1");
  if (threadMounts() < 0) return base::Error::FromErrno(errno, "open /proc/self/mountinfo");
  impl->mounts = mountsSeen.load();
  return std::unique_ptr<Watch>(new Watch(std::move(impl)));
}

Watch::Watch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Watch::~Watch() = default;

base::Error Watch::AddDir(int dir) { return addFd(*impl_, dir, kDirEvents | IN_ONLYDIR); }

base::Error Watch::AddEntry(int dir, const char* name) {
  auto seen = watchAt(*impl_, dir, name);
  if (!seen.ok()) return seen.error();
  return {};
}

base::Result<struct stat> Watch::AddPath(const std::string& path) { return watchAt(*impl_, AT_FDCWD, path); }

base::Error Watch::addSelf(const std::string& dir) {
  // O_NOFOLLOW with O_PATH opens a link itself, which O_DIRECTORY refuses.
  fsutil::Fd fd(::open(dir.c_str(), O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return base::Error::FromErrno(errno, "open " + dir);
  if (!OnLocalFileSystem(fd.get())) return base::Error::New(dir + " is on a network file system");
  return addFd(*impl_, fd.get(), kSelfEvents);
}

bool Watch::poll() const {
  const int mounts = threadMounts();
  if (mounts < 0) return true;
  struct pollfd fds[2] = {{impl_->notify.get(), POLLIN, 0}, {mounts, POLLPRI, 0}};
  // A failed poll cannot tell: count it as a change.
  if (::poll(fds, 2, 0) < 0) return true;
  if (fds[1].revents != 0) mountsSeen.fetch_add(1);
  if (mountsSeen.load() != impl_->mounts) return true;
  if (fds[0].revents == 0) {
    // The queue may be empty because another caller is reading it.
    if (impl_->draining.load()) {
      std::lock_guard wait(impl_->drain);
    }
    return false;
  }
  if (impl_->wayOnly.empty()) return true;
  // Only words about the way's directories' other entries are passed over.
  std::lock_guard lock(impl_->drain);
  if (changed_.load()) return true;
  impl_->draining.store(true);
  bool changed = false;
  alignas(inotify_event) char buf[4096];
  while (!changed) {
    const ssize_t got = ::read(impl_->notify.get(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (got <= 0) {
      changed = true;
      break;
    }
    for (ssize_t at = 0; at < got && !changed;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      changed = (e->mask & IN_Q_OVERFLOW) != 0 || e->len == 0 || !impl_->wayOnly.contains(e->wd);
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  if (changed) changed_.store(true);
  impl_->draining.store(false);
  return changed;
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
