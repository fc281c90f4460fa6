// A process's start on FreeBSD: the boot time and the process's record,
// each one sysctl; StartFromKernel makes the start since boot of them.
#include <cerrno>

// <sys/types.h> before <sys/sysctl.h>, as sysctl(3) asks.
// clang-format off
#include <sys/types.h>
#include <sys/sysctl.h>
#include <sys/time.h>
#include <sys/user.h>
// clang-format on

#include "internal/proc/start/start.h"

namespace proc {

namespace {

int64_t micros(const struct timeval& tv) { return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec; }

}  // namespace

base::Result<Start> StartOf(int64_t pid) {
  if (pid <= 0 || pid > 0x7fffffff) return base::Error::FromErrno(ESRCH);
  return StartFromKernel(
      [](int64_t& out) {
        int mib[2] = {CTL_KERN, KERN_BOOTTIME};
        struct timeval tv {};
        size_t len = sizeof tv;
        if (::sysctl(mib, 2, &tv, &len, nullptr, 0) != 0) return errno;
        out = micros(tv);
        return 0;
      },
      [pid](int64_t& out) {
        int mib[4] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, static_cast<int>(pid)};
        struct kinfo_proc kp {};
        size_t len = sizeof kp;
        if (::sysctl(mib, 4, &kp, &len, nullptr, 0) != 0) return errno;
        if (len < sizeof kp) return ESRCH;
        out = micros(kp.ki_start);
        return 0;
      });
}

}  // namespace proc
