#include "internal/proc/run.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#include <utility>

#include <fmt/format.h>
#include <sys/wait.h>

#include "internal/fsutil/fd.h"
#include "internal/fsutil/files.h"

namespace proc {

namespace {

using Clock = std::chrono::steady_clock;
using fsutil::Fd;

// Longest pause between two looks at whether the program has exited while
// its output stays open (something it started holds the pipe) or quiet.
constexpr int kMaxTickMs = 50;

// 16 KiB reads: 4 MiB a turn.
constexpr int kMaxReadsPerDrain = 256;

// What a child that could not get as far as running the program sends back
// before it exits: the step and its errno.
enum Step : int { kSetup = 1, kChdir = 2, kExec = 3 };
struct Report {
  int step;
  int err;
};

// If the agent was started with a standard descriptor closed, our own ends
// could be numbered 0..2 and be overwritten by the child's dup2 calls before
// it copied them. Keep every descriptor we hand the child above them.
base::Error aboveStdio(Fd& fd) {
  if (fd.get() > 2) return {};
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return base::Error::FromErrno(errno, "fcntl");
  fd.reset(moved);
  return {};
}

base::Error makePipe(Fd& r, Fd& w) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return base::Error::FromErrno(errno, "pipe");
  r.reset(p[0]);
  w.reset(p[1]);
  if (auto err = aboveStdio(r)) return err;
  return aboveStdio(w);
}

// The child between fork and exec. Another thread of the agent may have held
// the allocator's lock at the fork, so only async-signal-safe system calls
// from here on: no allocation, no locks, no stdio.
[[noreturn]] void child(int devnull, int out_w, int report_w, int open_max, const char* path,
                        char* const* argv, char* const* envp, const char* dir) {
  auto fail = [&report_w](int step) {
    Report r{step, errno};
    ssize_t ignored = ::write(report_w, &r, sizeof r);
    (void)ignored;
    ::_exit(127);
  };

  ::setpgid(0, 0);

  // The agent's own signal handling (an ignored SIGPIPE, handlers, a blocked
  // mask kept for a signal thread) is none of the program's business.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigemptyset(&dfl.sa_mask);
  for (int s = 1; s < NSIG; ++s) {
    if (s != SIGKILL && s != SIGSTOP) ::sigaction(s, &dfl, nullptr);
  }
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  // All three sources are above 2 (aboveStdio), so no dup2 here overwrites
  // a source another one still needs; dup2 clears close-on-exec on the copy.
  if (::dup2(devnull, 0) < 0 || ::dup2(out_w, 1) < 0 || ::dup2(out_w, 2) < 0) fail(kSetup);
  if (report_w != 3) {
    if (::dup2(report_w, 3) < 0) fail(kSetup);
    report_w = 3;
    if (::fcntl(3, F_SETFD, FD_CLOEXEC) < 0) fail(kSetup);
  }
  // Every other descriptor goes, whether or not its owner remembered
  // close-on-exec. The loop is for kernels without close_range.
  if (::close_range(4, ~0U, 0) != 0) {
    for (int fd = 4; fd < open_max; ++fd) ::close(fd);
  }

  if (::chdir(dir) != 0) fail(kChdir);
  ::execve(path, argv, envp);
  fail(kExec);
  ::_exit(127);  // not reached
}

// Waits for pid, retrying interrupted waits. Returns false when the status
// is lost (only when the process ignores SIGCHLD, so the system reaped it).
bool reap(pid_t pid, int& status, int& err) {
  for (;;) {
    pid_t got = ::waitpid(pid, &status, 0);
    if (got == pid) return true;
    if (got < 0 && errno == EINTR) continue;
    err = errno;
    return false;
  }
}

void killGroup(pid_t pid) {
  // The child made itself the leader of group pid; should that have failed,
  // no group has that number and we kill the child alone.
  if (::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
}

}  // namespace

base::Result<Outcome> Run(const Command& c) {
  if (c.argv.empty()) return base::Error::New("start: no program given");
  const std::string& path = c.argv[0];
  if (path.empty() || path[0] != '/') {
    return base::Error::New(fmt::format("start {}: the program must be given by its absolute path", path));
  }
  if (c.timeout <= std::chrono::milliseconds::zero()) {
    return base::Error::New(fmt::format("start {}: the time limit must be positive", path));
  }
  const std::string start_err = "start " + path;

  // Everything the child needs is made here, before fork.
  std::vector<char*> argv;
  for (const auto& a : c.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  static const std::string kDefaultPath = "PATH=/sbin:/bin:/usr/sbin:/usr/bin";
  std::vector<char*> envp;
  if (c.env.empty()) {
    envp.push_back(const_cast<char*>(kDefaultPath.c_str()));
  } else {
    for (const auto& e : c.env) envp.push_back(const_cast<char*>(e.c_str()));
  }
  envp.push_back(nullptr);
  const std::string dir = c.dir.empty() ? "/" : c.dir;
  long open_max = ::sysconf(_SC_OPEN_MAX);
  if (open_max < 0 || open_max > (1 << 20)) open_max = 1 << 20;

  auto devnull = fsutil::Open("/dev/null", O_RDONLY);
  if (!devnull.ok()) return base::Fail("{}: {}", start_err, base::Cause(devnull.error()));
  Fd null_fd = std::move(*devnull);
  Fd out_r, out_w, rep_r, rep_w;
  base::Error setup = aboveStdio(null_fd);
  if (!setup) setup = makePipe(out_r, out_w);
  if (!setup) setup = makePipe(rep_r, rep_w);
  // Our end never blocks: once the program has exited we take what is in
  // the pipe and go, whoever else still holds the other end.
  if (!setup && ::fcntl(out_r.get(), F_SETFL, ::fcntl(out_r.get(), F_GETFL) | O_NONBLOCK) != 0) {
    setup = base::Error::FromErrno(errno, "fcntl");
  }
  if (setup) return base::Fail("{}: {}", start_err, base::Cause(setup));

  // Signals stay blocked across fork so that none is delivered to the child
  // through the agent's handlers before it has reset them.
  sigset_t all, old;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const auto start = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    child(null_fd.get(), out_w.get(), rep_w.get(), static_cast<int>(open_max), path.c_str(), argv.data(),
          envp.data(), dir.c_str());
  }
  int fork_err = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return base::Error::FromErrno(fork_err, start_err + ": fork");
  // Also from here, so the group exists before we might have to kill it,
  // whichever of the two calls wins.
  ::setpgid(pid, pid);
  null_fd.reset();
  out_w.reset();
  rep_w.reset();

  // The report pipe closes on exec; a report means the program never ran.
  Report report{};
  ssize_t got;
  do {
    got = ::read(rep_r.get(), &report, sizeof report);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof report)) {
    int status, werr;
    (void)reap(pid, status, werr);
    switch (report.step) {
      case kChdir:
        return base::Error::FromErrno(report.err, start_err + ": chdir " + dir);
      case kSetup:
        return base::Error::FromErrno(report.err, start_err + ": set up descriptors");
      default:
        return base::Error::FromErrno(report.err, start_err);
    }
  }
  rep_r.reset();

  Outcome out;
  auto keep = [&](const char* data, size_t n) {
    size_t room = c.max_output > out.output.size() ? c.max_output - out.output.size() : 0;
    out.output.append(data, std::min(n, room));
    if (n > room) out.truncated = true;
  };
  char buf[16 * 1024];
  // Reads what the pipe holds now; true at end of file. Bounded: something
  // the program left behind may write faster than we read, and the deadline
  // and the exit must still be looked at. The bound is more than a pipe
  // holds, so the final drain after the exit gets all the program wrote.
  auto drain = [&]() {
    for (int reads = 0; reads < kMaxReadsPerDrain; ++reads) {
      ssize_t n = ::read(out_r.get(), buf, sizeof buf);
      if (n > 0) {
        keep(buf, static_cast<size_t>(n));
        continue;
      }
      if (n == 0) return true;
      if (errno == EINTR) continue;
      return false;  // EAGAIN: nothing more for now
    }
    return false;
  };

  const auto deadline = start + c.timeout;
  bool pipe_open = true;
  int tick_ms = 1;
  int status = 0;
  int werr = 0;
  bool have_status = false;
  for (;;) {
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) {
      have_status = true;
      break;
    }
    if (w < 0 && errno != EINTR) {
      werr = errno;
      break;
    }

    auto now = Clock::now();
    if (now >= deadline) {
      if (c.kill_group) {
        killGroup(pid);
      } else {
        ::kill(pid, SIGKILL);
      }
      out.timed_out = true;
      have_status = reap(pid, status, werr);
      break;
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    int wait_ms = static_cast<int>(std::min<long long>(left, tick_ms));

    // With the pipe at end of file only the exit is left to wait for; the
    // pause grows so that a program that closed its output early and runs
    // on costs few wake-ups.
    pollfd p{out_r.get(), POLLIN, 0};
    int r = ::poll(&p, pipe_open ? 1 : 0, wait_ms);
    if (r > 0) {
      if (drain()) pipe_open = false;
    } else if (r == 0) {
      tick_ms = std::min(tick_ms * 2, kMaxTickMs);
    } else if (errno != EINTR) {
      int perr = errno;
      killGroup(pid);
      int ignored_status, ignored_err;
      (void)reap(pid, ignored_status, ignored_err);
      return base::Error::FromErrno(perr, "poll output of " + path);
    }
  }
  // Whatever the program wrote before it ended is in the pipe now.
  if (pipe_open && drain()) pipe_open = false;
  // Something the program started may still hold the output and write to
  // it; read on until it lets go or the wait is over.
  for (const auto until = Clock::now() + c.output_wait; pipe_open;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{out_r.get(), POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, kMaxTickMs)));
    if (r > 0 && drain()) pipe_open = false;
    if (r < 0 && errno != EINTR) break;
  }
  out.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);

  if (!have_status) return base::Error::FromErrno(werr, "wait " + path);
  if (WIFEXITED(status)) out.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) out.signal = WTERMSIG(status);
  return out;
}

}  // namespace proc
