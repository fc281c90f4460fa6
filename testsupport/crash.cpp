#include "testsupport/crash.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "internal/fsutil/changes.h"
#include "internal/fsutil/fd.h"

namespace testsupport {

namespace {

// The child's own state: set after fork, read by the listener.
int childTarget = 0;
int childCount = 0;
int childReport = -1;

void writeReport(std::string_view line) {
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(childReport, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

void listener(fsutil::Change what, std::string_view path) {
  ++childCount;
  if (childTarget == 0 || childCount != childTarget) return;
  writeReport(fmt::format("K {} {} {}\n", childCount, fsutil::ChangeName(what), path));
  ::kill(::getpid(), SIGKILL);
  for (;;) ::pause();
}

}  // namespace

base::Result<CrashRun> RunKilledAtChange(const std::function<base::Error()>& op, int n) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Error::FromErrno(errno, "pipe");
  fsutil::Fd readEnd(fds[0]), writeEnd(fds[1]);

  pid_t pid = ::fork();
  if (pid < 0) return base::Error::FromErrno(errno, "fork");
  if (pid == 0) {
    readEnd.reset();
    childTarget = n;
    childCount = 0;
    childReport = writeEnd.release();
    fsutil::ListenForChanges(listener);
    base::Error err = op();
    fsutil::ListenForChanges(nullptr);
    std::string msg = err ? err.Text() : "";
    for (char& c : msg) {
      if (c == '\n') c = ' ';
    }
    writeReport(fmt::format("F {} {}\n", childCount, msg));
    ::_exit(0);
  }
  writeEnd.reset();

  std::string report;
  char buf[4096];
  for (;;) {
    ssize_t got = ::read(readEnd.get(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    report.append(buf, static_cast<size_t>(got));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return base::Error::FromErrno(errno, "waitpid");
  }

  CrashRun run;
  if (report.size() < 2 || (report[0] != 'K' && report[0] != 'F')) {
    return base::Fail("the crash test's child ended without a report (status {:#x})", status);
  }
  if (!report.empty() && report.back() == '\n') report.pop_back();
  std::string_view rest(report);
  rest.remove_prefix(2);
  size_t sp = rest.find(' ');
  run.changes = std::stoi(std::string(rest.substr(0, sp)));
  std::string tail = sp == std::string_view::npos ? "" : std::string(rest.substr(sp + 1));
  if (report[0] == 'K') {
    if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) {
      return base::Fail("the crash test's child reported a kill but ended with status {:#x}", status);
    }
    run.killed_at = tail;
  } else {
    run.finished = true;
    run.error = tail;
  }
  return run;
}

base::Result<int> SweepCrashes(const std::function<base::Error()>& op,
                               const std::function<void(const CrashRun&)>& check) {
  int visited = 0;
  for (int n = 1;; ++n) {
    auto run = RunKilledAtChange(op, n);
    if (!run.ok()) return run.error();
    check(*run);
    if (run->finished) return visited;
    ++visited;
  }
}

}  // namespace testsupport
