// The kern.proc.pid.<pid> sysctl (sysctl(3)): one struct kinfo_proc, whose
// ki_siglist holds the signals sent to the process and to its first
// thread, not yet taken. A process that is gone gives ESRCH, or no record.
#include "testsupport/pending.h"

#include <cerrno>
#include <signal.h>

// <sys/param.h> first: <sys/user.h> and <sys/sysctl.h> need its types.
// clang-format off
#include <sys/param.h>
#include <sys/user.h>
#include <sys/sysctl.h>
// clang-format on

namespace testsupport {

base::Result<bool> SignalPending(pid_t pid, int sig) {
  int name[4] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, static_cast<int>(pid)};
  struct kinfo_proc kp;
  size_t len = sizeof kp;
  if (::sysctl(name, 4, &kp, &len, nullptr, 0) != 0) {
    if (errno == ESRCH) return false;
    return base::Error::FromErrno(errno, "sysctl kern.proc.pid");
  }
  if (len == 0) return false;
  if (len != sizeof kp) return base::Error::New("sysctl kern.proc.pid: a record of an unexpected size");
  return ::sigismember(&kp.ki_siglist, sig) == 1;
}

}  // namespace testsupport
