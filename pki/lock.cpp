#include "pki/lock.h"

#include <cerrno>
#include <fcntl.h>
#include <thread>

#include <fmt/format.h>
#include <sys/file.h>

#include "internal/fsutil/files.h"

namespace pki {

Unlock& Unlock::operator=(Unlock&& o) noexcept {
  if (this != &o) {
    (*this)();
    fd_ = std::move(o.fd_);
  }
  return *this;
}

void Unlock::operator()() {
  if (!fd_) return;
  (void)::flock(fd_.get(), LOCK_UN);
  fd_.reset();
}

base::Result<Unlock> Lock(const std::string& dir, std::chrono::milliseconds wait) {
  const std::string parent = fsutil::Dir(dir);
  if (auto err = fsutil::MkdirAll(parent, 0700)) return err;
  const std::string path = fsutil::Join(parent, ".lock");
  // flock, not fcntl: an fcntl lock belongs to the process, so two requests
  // of one process would not exclude each other. The descriptor is
  // close-on-exec, or a daemon a reload starts under the lock would hold it.
  auto fd = fsutil::Open(path, O_RDWR | O_CREAT, 0600);
  if (!fd.ok()) return fd.error();
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(fd->get(), LOCK_EX | LOCK_NB) == 0) return Unlock(std::move(*fd));
    int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
      return base::Fail("the certificate authority is busy with another change (lock {}): {}", path,
                          base::Cause(base::Error::FromErrno(err, "flock " + path)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace pki
