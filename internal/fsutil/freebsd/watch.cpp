// The kernel watch on FreeBSD: kqueue(2), a vnode filter on an open
// descriptor of each watched file and directory and one file-system filter
// for mounts. What each asks for is decided in watchrules.h; this file only
// turns those notes into FreeBSD's numbers and makes the calls.
#include "internal/fsutil/watch.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <set>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

// <sys/param.h> before <sys/mount.h>, as statfs(2) and mount(2) ask.
// clang-format off
#include <sys/param.h>
#include <sys/event.h>
#include <sys/mount.h>
#include <sys/stat.h>
// clang-format on

#include "internal/fsutil/fd.h"
#include "internal/fsutil/mounts.h"
#include "internal/fsutil/watchrules.h"

namespace fsutil {

static_assert(MNT_LOCAL == kMntLocal);

struct Watch::Impl {
  fsutil::Fd queue;                 // the kqueue; its events are never taken
  std::vector<fsutil::Fd> watched;  // a vnode event lasts while its descriptor is open
  // Paths watched whole, and directories watched on the way to one: a
  // directory above many watched paths is opened once, as Linux's watch
  // merges them, and not at all when it is watched whole already.
  std::set<std::string, std::less<>> whole;
  std::set<std::string, std::less<>> ways;
};

namespace {

struct Number {
  uint32_t rule;
  u_int freebsd;
};

constexpr Number kVnodeNotes[] = {
    {watchrules::kDelete, NOTE_DELETE}, {watchrules::kWrite, NOTE_WRITE},
    {watchrules::kExtend, NOTE_EXTEND}, {watchrules::kAttrib, NOTE_ATTRIB},
    {watchrules::kLink, NOTE_LINK},     {watchrules::kRename, NOTE_RENAME},
    {watchrules::kRevoke, NOTE_REVOKE}, {watchrules::kCloseWrite, NOTE_CLOSE_WRITE},
};

constexpr Number kFsEvents[] = {{watchrules::kMount, VQ_MOUNT}, {watchrules::kUnmount, VQ_UNMOUNT}};

template <size_t N>
constexpr u_int numbers(const Number (&table)[N], uint32_t asked) {
  u_int out = 0;
  for (const auto& n : table) {
    if ((asked & n.rule) != 0) out |= n.freebsd;
  }
  return out;
}

// The fields of struct kevent set one by one, as kqueue(2) lists them: the
// EV_SET macro is a compound literal with designated members, inside whose
// braces a descriptor (an int) would narrow to the uintptr_t ident.
base::Error ask(int queue, uintptr_t ident, short filter, u_int fflags) {
  struct kevent ev {};
  ev.ident = ident;
  ev.filter = filter;
  ev.flags = EV_ADD | EV_CLEAR;
  ev.fflags = fflags;
  if (::kevent(queue, &ev, 1, nullptr, 0, nullptr) != 0) return base::Error::FromErrno(errno, "kevent");
  return {};
}

base::Error add(Watch::Impl& impl, fsutil::Fd fd, uint32_t notes) {
  if (auto err =
          ask(impl.queue.get(), static_cast<uintptr_t>(fd.get()), EVFILT_VNODE, numbers(kVnodeNotes, notes)))
    return err;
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
  if (!OnLocalFileSystem(fd.get()))
    return base::Error::New(name + " is on a file system whose changes send no word");
  if (auto err = add(impl, std::move(fd), watchrules::kWhole)) return err;
  return st;
}

}  // namespace

base::Result<std::unique_ptr<Watch>> Watch::Open() {
  auto impl = std::make_unique<Impl>();
  impl->queue = fsutil::Fd(::kqueue());
  if (!impl->queue) return base::Error::FromErrno(errno, "kqueue");
  // kqueuex(2) makes the queue close-on-exec at once only from FreeBSD
  // 14.0; on 13 the flag is set straight after. The gap leaks nothing: a
  // queue is never inherited by a child of fork(2) (kqueue(2)).
  if (::fcntl(impl->queue.get(), F_SETFD, FD_CLOEXEC) != 0) return base::Error::FromErrno(errno, "fcntl");
  if (auto err = ask(impl->queue.get(), 0, EVFILT_FS, numbers(kFsEvents, watchrules::kMounts))) return err;
  return std::unique_ptr<Watch>(new Watch(std::move(impl)));
}

Watch::Watch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Watch::~Watch() = default;

base::Error Watch::AddDir(int dir) {
  fsutil::Fd fd(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (!fd) return base::Error::FromErrno(errno, "dup");
  return add(*impl_, std::move(fd), watchrules::kWhole);
}

base::Error Watch::AddEntry(int dir, const char* name) {
  auto seen = addAt(*impl_, dir, name);
  if (!seen.ok()) return seen.error();
  return {};
}

base::Result<struct stat> Watch::AddPath(const std::string& path) {
  auto seen = addAt(*impl_, AT_FDCWD, path);
  if (seen.ok()) impl_->whole.insert(path);
  return seen;
}

base::Error Watch::addSelf(const std::string& dir) {
  // Until it moves, which this watch hears of, the same path names the same
  // directory: one descriptor serves every path beneath it.
  if (impl_->ways.contains(dir) || impl_->whole.contains(dir)) return {};
  // O_NOFOLLOW refuses a link.
  fsutil::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return base::Error::FromErrno(errno, "open " + dir);
  if (!OnLocalFileSystem(fd.get()))
    return base::Error::New(dir + " is on a file system whose changes send no word");
  if (auto err = add(*impl_, std::move(fd), watchrules::kWay)) return err;
  impl_->ways.insert(dir);
  return {};
}

bool Watch::poll() const {
  struct pollfd fd = {impl_->queue.get(), POLLIN, 0};
  return ::poll(&fd, 1, 0) != 0;
}

bool Watch::HoldsDescriptors() { return true; }

bool OnLocalFileSystem(int fd) {
  struct statfs fs;
  if (::fstatfs(fd, &fs) != 0) return false;
  return KernelSeesChanges(fs.f_flags,
                           std::string_view(fs.f_fstypename, ::strnlen(fs.f_fstypename, MFSNAMELEN)));
}

}  // namespace fsutil
