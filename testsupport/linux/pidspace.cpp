/*
 * Runs a function below process 1 of a new pid namespace and hands its exit code back through two
 * layers of forks. A pipe carries setup failures only: a step that fails writes its name and errno
 * there and leaves with 0, so the parent trusts the exit code only when the pipe is empty. The
 * tick wait at the end is separate and serves callers that compare process start times.
 */
#include "testsupport/pidspace.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <time.h>
#include <unistd.h>

#include <sys/mount.h>
#include <sys/wait.h>

namespace testsupport::detail {

namespace {

// Folds both kinds of ending into one number: exit 3 gives 3, death by SIGKILL (9) gives 137.
int endOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

int waitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 128 + SIGKILL;
  }
  return endOf(status);
}

// Tells the parent why the space could not be made, then leaves.
[[noreturn]] void refuse(int report, const char* step) {
  const std::string line = std::string(step) + ": " + std::to_string(errno);
  (void)!::write(report, line.data(), line.size());
  ::_exit(0);
}

}  // namespace

base::Result<int> RunInPidSpace(const std::function<int()>& fn, int others) {
  int setup[2];
  if (::pipe2(setup, O_CLOEXEC) != 0) return base::Error::FromErrno(errno, "pipe");
  // Output still buffered here would be copied into the children, and a flush there would print it
  // twice.
  std::fflush(nullptr);
  const pid_t outer = ::fork();
  if (outer < 0) return base::Error::FromErrno(errno, "fork");
  if (outer == 0) {
    ::close(setup[0]);
    // CLONE_NEWPID does not move the caller; only its next child enters the new space, as process
    // 1, hence the second fork.
    if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) refuse(setup[1], "unshare");
    const pid_t init = ::fork();
    if (init < 0) refuse(setup[1], "fork");
    if (init == 0) {
      // Process 1 of the new space: /proc of its own, then the others, then
      // fn. When it ends, the kernel ends every process of the space.
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        refuse(setup[1], "private mounts");
      if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        refuse(setup[1], "mount /proc");
      }
      for (int i = 0; i < others; ++i) {
        if (::fork() == 0) {
          ::execl("/bin/sleep", "sleep", "3600", static_cast<char*>(nullptr));
          for (;;) ::pause();
        }
      }
      ::close(setup[1]);
      // With others = 3 and each fork succeeding, the sleepers are 2 to 4 and fn runs as 5.
      const pid_t run = ::fork();
      if (run == 0) ::_exit(fn());
      ::_exit(run < 0 ? 128 + SIGKILL : waitFor(run));
    }
    ::close(setup[1]);
    ::_exit(waitFor(init));
  }
  ::close(setup[1]);
  const int end = waitFor(outer);
  char buf[128];
  const ssize_t n = ::read(setup[0], buf, sizeof buf);
  ::close(setup[0]);
  if (n > 0) {
    const std::string line(buf, static_cast<size_t>(n));
    // The last ": " splits the report: "mount /proc: 1" gives errno 1 and the step "mount /proc".
    const size_t colon = line.rfind(": ");
    return base::Error::FromErrno(std::stoi(line.substr(colon + 2)),
                                  "a pid namespace of its own: " + line.substr(0, colon));
  }
  return end;
}

// Returns once the boot clock has entered a later tick, so a process started afterwards has a
// greater start time in /proc than one started before. At 100 ticks a second, 12.345 s is tick
// 1234 and the wait ends at 12.35 s.
void AwaitNextStartTick() {
  const long hz = ::sysconf(_SC_CLK_TCK);
  auto tick = [hz] {
    timespec t{};
    ::clock_gettime(CLOCK_BOOTTIME, &t);
    return (static_cast<long long>(t.tv_sec) * hz) + (static_cast<long long>(t.tv_nsec) * hz / 1000000000);
  };
  const long long now = tick();
  while (tick() <= now) {
    const timespec pause{0, 1000000};
    ::nanosleep(&pause, nullptr);
  }
}

}  // namespace testsupport::detail
