// A process's start on Linux: its line in /proc and the boot id, read as
// they are; the decoding is StartFromProc's.
#include "internal/proc/start/start.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <time.h>
#include <unistd.h>

namespace proc {

namespace {

// A small file of /proc, whole (they are read in one go by the kernel).
base::Result<std::string> readSmall(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Error::FromErrno(errno, "open " + path);
  std::string out(4096, '\0');
  size_t got = 0;
  int err = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (err != 0) return base::Error::FromErrno(err, "read " + path);
  out.resize(got);
  return out;
}

int64_t nanos(clockid_t clock) {
  timespec t{};
  ::clock_gettime(clock, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

}  // namespace

base::Result<Start> StartOf(int64_t pid) {
  if (pid <= 0) return base::Error::FromErrno(ESRCH);
  auto stat = readSmall("/proc/" + std::to_string(pid) + "/stat");
  if (!stat.ok()) return stat.error();
  auto boot = readSmall("/proc/sys/kernel/random/boot_id");
  if (!boot.ok()) return boot.error();
  const int64_t real = nanos(CLOCK_REALTIME);
  const int64_t sinceBoot = nanos(CLOCK_BOOTTIME);
  return StartFromProc(*stat, *boot, ::sysconf(_SC_CLK_TCK), real, sinceBoot);
}

}  // namespace proc
