#include "testsupport/crash.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>
#include <sys/wait.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "internal/fsutil/testing/changes.h"
#include "internal/fsutil/fd.h"
#include "internal/fsutil/files.h"
#include "internal/fsutil/hidden.h"
#include "internal/fsutil/ops.h"
#include "internal/proc/start/start.h"
#include "testsupport/descriptors.h"
#include "testsupport/owncopy.h"
#include "testsupport/pidspace.h"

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

// A forked child holds its parent's kernel file watches, or their numbers.
// On Linux an inotify instance is one queue for every process that has it,
// so a word the child reads there the parent never hears, and a reading
// the parent keeps would outlive the files it came from. On FreeBSD
// fork(2) copies no kqueue: the number the parent's queue had is free in
// the child, where the next descriptor the child opens would take it, and
// the parent's watches would poll that descriptor and close it. Each
// inherited instance, and each number the fork left free of those the
// parent held just before it, is put out of reach in the child: its
// descriptor becomes the read end of a pipe with no writer, which polls as
// ready and reads as its end, so every watch the child inherited counts as
// changed (its readings are read again under watches of its own), the
// parent's queue stays whole, and nothing of the child's takes the number.
void leaveInheritedWatches(const std::vector<int>& heldBeforeFork) {
  std::vector<int> watches;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code linkErr;
    const auto target = std::filesystem::read_symlink(e.path(), linkErr);
    if (!linkErr && target == "anon_inode:inotify")
      watches.push_back(std::stoi(e.path().filename().string()));
  }
  for (int fd : heldBeforeFork) {
    if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) watches.push_back(fd);
  }
  if (watches.empty()) return;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return;
  ::close(ends[1]);
  // Moved above every number to fill: the pipe may have taken a free one.
  const int dead = ::fcntl(ends[0], F_DUPFD_CLOEXEC, *std::max_element(watches.begin(), watches.end()) + 1);
  ::close(ends[0]);
  if (dead < 0) return;
  for (int fd : watches) (void)::dup3(dead, fd, O_CLOEXEC);
  ::close(dead);
}

void listener(fsutil::Change what, std::string_view path) {
  ++childCount;
  if (childTarget == 0 || childCount != childTarget) return;
  writeReport(fmt::format("K {} {} {}\n", childCount, fsutil::ChangeName(what), path));
  ::kill(::getpid(), SIGKILL);
  for (;;) ::pause();
}

// Runs body in a child process: its exit code, or 128 and the signal that
// ended it.
using Spawn = std::function<base::Result<int>(const std::function<int()>& body)>;

base::Result<int> forked(const std::function<int()>& body) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return base::Error::FromErrno(errno, "fork");
  if (pid == 0) ::_exit(body());
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return base::Error::FromErrno(errno, "waitpid");
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Everything the pipe's write ends sent, once every holder closed it.
std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

base::Result<CrashRun> runKilled(const std::function<base::Error()>& op, int n, const Spawn& spawn) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Error::FromErrno(errno, "pipe");
  fsutil::Fd readEnd(fds[0]), writeEnd(fds[1]);
  const int readFd = readEnd.get(), writeFd = writeEnd.get();

  const std::vector<int> held = HeldDescriptors();
  auto ended = spawn([&]() -> int {
    ::close(readFd);
    leaveInheritedWatches(held);
    childTarget = n;
    childCount = 0;
    childReport = writeFd;
    writeReport(fmt::format("P {}\n", ::getpid()));
    fsutil::testing::ListenForChanges(listener);
    base::Error err = op();
    fsutil::testing::ListenForChanges(nullptr);
    std::string msg = err ? err.Text() : "";
    for (char& c : msg) {
      if (c == '\n') c = ' ';
    }
    writeReport(fmt::format("F {} {}\n", childCount, msg));
    return 0;
  });
  writeEnd.reset();
  std::string report = readAll(readEnd.get());
  if (!ended.ok()) return ended.error();
  const int status = *ended;

  CrashRun run;
  // The child's id first, on a line of its own.
  if (report.starts_with("P ")) {
    const size_t nl = report.find('\n');
    run.crashed_pid = std::stoi(report.substr(2, nl - 2));
    report.erase(0, nl == std::string::npos ? report.size() : nl + 1);
  }
  if (report.size() < 2 || (report[0] != 'K' && report[0] != 'F')) {
    return base::Fail("the crash test's child ended without a report (end {})", status);
  }
  if (!report.empty() && report.back() == '\n') report.pop_back();
  std::string_view rest(report);
  rest.remove_prefix(2);
  size_t sp = rest.find(' ');
  run.changes = std::stoi(std::string(rest.substr(0, sp)));
  std::string tail = sp == std::string_view::npos ? "" : std::string(rest.substr(sp + 1));
  if (report[0] == 'K') {
    if (status != 128 + SIGKILL) {
      return base::Fail("the crash test's child reported a kill but ended with {}", status);
    }
    run.killed_at = tail;
  } else {
    run.finished = true;
    run.error = tail;
  }
  return run;
}

}  // namespace

base::Result<CrashRun> RunKilledAtChange(const std::function<base::Error()>& op, int n) {
  return runKilled(op, n, forked);
}

namespace {

// One crash point of a sweep: the run killed at change n, and its check.
using Point = std::function<base::Result<CrashRun>(int n)>;

Point killedAndChecked(const std::function<base::Error()>& op,
                       const std::function<void(const CrashRun&)>& check) {
  return [&op, &check](int n) -> base::Result<CrashRun> {
    auto run = RunKilledAtChange(op, n);
    if (run.ok()) check(*run);
    return run;
  };
}

base::Result<int> inTurn(const Point& point) {
  int visited = 0;
  for (int n = 1;; ++n) {
    auto run = point(n);
    if (!run.ok()) return run.error();
    if (run->finished) return visited;
    ++visited;
  }
}

}  // namespace

base::Result<int> SweepCrashes(const std::function<base::Error()>& op,
                               const std::function<void(const CrashRun&)>& check) {
  return inTurn(killedAndChecked(op, check));
}

namespace {

// A worker's report is a file of records, each "<kind> <length>\n<body>":
// F a failure ("file\nline\nmessage"), K a crash point visited, D the point
// at which the operation ran to its end, E an error of the harness itself,
// U private mounts refused.
void record(std::string& out, char kind, std::string_view body) {
  out += fmt::format("{} {}\n", kind, body.size());
  out += body;
}

struct Record {
  char kind;
  std::string body;
};

std::vector<Record> records(std::string_view text) {
  std::vector<Record> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    if (nl == std::string_view::npos || nl < 3) break;
    size_t len = std::stoul(std::string(text.substr(2, nl - 2)));
    if (text.size() < nl + 1 + len) break;
    out.push_back({text[0], std::string(text.substr(nl + 1, len))});
    text.remove_prefix(nl + 1 + len);
  }
  return out;
}

// In a worker: own becomes a private copy, then every workers-th point from
// first is run and checked. Never returns.
[[noreturn]] void work(const Point& point, const std::string& own, const std::string& copy,
                       const std::string& report, int first, int workers) {
  std::string out;
  // The worker's failures (made on this thread: the checks run here) are
  // kept, not printed, and carried in its report.
  ::testing::TestPartResultArray failures;
  ::testing::ScopedFakeTestPartResultReporter keep(
      ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
  auto leave = [&] {
    for (int i = 0; i < failures.size(); ++i) {
      const auto& r = failures.GetTestPartResult(i);
      if (!r.failed()) continue;
      record(out, 'F',
             fmt::format("{}\n{}\n{}", r.file_name() ? r.file_name() : "", r.line_number(), r.message()));
    }
    (void)fsutil::WriteFileAtomic(report, out, 0600);
    ::_exit(0);
  };
  if (auto err = detail::LayOwnCopy(own, copy)) {
    record(out, 'U', err.Text());
    leave();
  }
  for (int n = first;; n += workers) {
    auto run = point(n);
    if (!run.ok()) {
      record(out, run.error().Is(ErrNoPidSpaces) ? 'S' : 'E', run.error().Text());
      break;
    }
    if (run->finished) {
      record(out, 'D', std::to_string(n));
      break;
    }
    record(out, 'K', std::to_string(n));
  }
  leave();
  ::_exit(0);
}

}  // namespace

namespace {

base::Result<int> apart(const Point& point, const std::string& own, int workers) {
  if (workers <= 0) workers = std::clamp(static_cast<int>(std::thread::hardware_concurrency()) / 2, 1, 4);
  if (workers == 1) return inTurn(point);

  struct Worker {
    pid_t pid = -1;
    int forkErrno = 0;
    std::string copy, report;
  };
  std::vector<Worker> ws(static_cast<size_t>(workers));
  for (int i = 0; i < workers; ++i) {
    auto& w = ws[static_cast<size_t>(i)];
    w.copy = fmt::format("{}.worker-{}", own, i);
    w.report = w.copy + ".report";
    std::fflush(nullptr);
    const std::vector<int> held = HeldDescriptors();
    w.pid = ::fork();
    if (w.pid < 0) w.forkErrno = errno;
    if (w.pid == 0) {
      leaveInheritedWatches(held);
      work(point, own, w.copy, w.report, i + 1, workers);
    }
  }

  std::vector<Record> all;
  base::Error failed;
  for (auto& w : ws) {
    if (w.pid < 0) {
      if (!failed) failed = base::Error::FromErrno(w.forkErrno, "fork");
      continue;
    }
    int status = 0;
    while (::waitpid(w.pid, &status, 0) < 0 && errno == EINTR) {
    }
    auto text = fsutil::ReadFile(w.report);
    (void)fsutil::RemoveAll(w.copy);
    (void)fsutil::RemoveAll(w.report);
    if (!text.ok()) {
      if (!failed)
        failed = base::Fail("a crash sweep's worker ended without its report (status {:#x})", status);
      continue;
    }
    for (auto& r : records(*text)) all.push_back(std::move(r));
  }
  if (failed) return failed;

  for (const auto& r : all) {
    if (r.kind == 'U') return inTurn(point);
  }
  int finished = 0, lastKilled = 0;
  for (const auto& r : all) {
    if (r.kind == 'E') return base::Error::New(r.body);
    if (r.kind == 'S') return base::Error::Wrap(r.body, {ErrNoPidSpaces});
    if (r.kind == 'F') {
      std::string_view b(r.body);
      const size_t a = b.find('\n'), c = b.find('\n', a + 1);
      ADD_FAILURE_AT(std::string(b.substr(0, a)).c_str(), std::stoi(std::string(b.substr(a + 1, c - a - 1))))
          << b.substr(c + 1);
    }
    const int n = (r.kind == 'D' || r.kind == 'K') ? std::stoi(r.body) : 0;
    if (r.kind == 'D' && (finished == 0 || n < finished)) finished = n;
    if (r.kind == 'K') lastKilled = std::max(lastKilled, n);
  }
  if (finished == 0) return base::Error::New("no worker of the crash sweep saw the operation end");
  if (lastKilled >= finished) {
    return base::Fail("the operation made {} changes in one run and ended after {} in another", lastKilled,
                      finished - 1);
  }
  return finished - 1;
}

}  // namespace

base::Result<int> SweepCrashesApart(const std::function<base::Error()>& op,
                                    const std::function<void(const CrashRun&)>& check, const std::string& own,
                                    int workers) {
  return apart(killedAndChecked(op, check), own, workers);
}

const base::Error ErrNoPidSpaces = base::Error::New("this system gives a test no pid spaces of its own");

namespace {

// In a pid space of its own after `others` processes of another program.
Spawn inPidSpace(int others) {
  return [others](const std::function<int()>& body) -> base::Result<int> {
    auto end = detail::RunInPidSpace(body, others);
    if (!end.ok()) return base::Error::Wrap(end.error().Text(), {ErrNoPidSpaces, end.error()});
    return end;
  };
}

}  // namespace

base::Error PidSpacesRefused() {
  static const base::Error refused = [] {
    auto end = inPidSpace(0)([] { return 0; });
    return end.ok() ? base::Error() : end.error();
  }();
  return refused;
}

namespace {

// One point of a restarted sweep: the run killed at change n in a pid space
// of its own, then its check, as the next start, in another.
base::Result<CrashRun> restartedPoint(const std::function<base::Error()>& op,
                                      const std::function<void(const CrashRun&)>& check, Restart how, int n) {
  // The crashed run is the first process after the space's own; the next
  // start is too, or comes after another program that took that id.
  const int others = how == Restart::kIdTaken ? 1 : 0;
  {
    auto run = runKilled(op, n, inPidSpace(0));
    if (!run.ok()) return run.error();
    // The next start, and the other program, start in a later tick than
    // the crashed run did, as any process started after it.
    detail::AwaitNextStartTick();
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return base::Error::FromErrno(errno, "pipe");
    fsutil::Fd readEnd(fds[0]), writeEnd(fds[1]);
    const int readFd = readEnd.get(), writeFd = writeEnd.get();
    const std::vector<int> held = HeldDescriptors();
    auto ended = inPidSpace(others)([&]() -> int {
      ::close(readFd);
      leaveInheritedWatches(held);
      std::string out;
      {
        ::testing::TestPartResultArray failures;
        ::testing::ScopedFakeTestPartResultReporter keep(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
        if (how == Restart::kSameId) {
          EXPECT_EQ(::getpid(), run->crashed_pid) << "the next start was to have the crashed run's id";
        } else {
          EXPECT_NE(::getpid(), run->crashed_pid);
          EXPECT_TRUE(proc::Runs(run->crashed_pid)) << "the crashed run's id was to be another program's";
        }
        check(*run);
        for (int i = 0; i < failures.size(); ++i) {
          const auto& r = failures.GetTestPartResult(i);
          if (!r.failed()) continue;
          record(out, 'F',
                 fmt::format("{}\n{}\n{}", r.file_name() ? r.file_name() : "", r.line_number(), r.message()));
        }
      }
      size_t off = 0;
      while (off < out.size()) {
        const ssize_t w = ::write(writeFd, out.data() + off, out.size() - off);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        off += static_cast<size_t>(w);
      }
      return 0;
    });
    writeEnd.reset();
    const std::string reported = readAll(readEnd.get());
    if (!ended.ok()) return ended.error();
    for (const auto& r : records(reported)) {
      std::string_view b(r.body);
      const size_t a = b.find('\n'), c = b.find('\n', a + 1);
      ADD_FAILURE_AT(std::string(b.substr(0, a)).c_str(), std::stoi(std::string(b.substr(a + 1, c - a - 1))))
          << b.substr(c + 1);
    }
    if (*ended != 0) return base::Fail("the next start's process ended with {}", *ended);
    return run;
  }
}

}  // namespace

base::Result<int> SweepCrashesRestarted(const std::function<base::Error()>& op,
                                        const std::function<void(const CrashRun&)>& check, Restart how,
                                        const std::string& own, int workers) {
  Point point = [&](int n) { return restartedPoint(op, check, how, n); };
  if (own.empty()) return inTurn(point);
  return apart(point, own, workers);
}

int EndedPid() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

std::string MakerOf(int pid) {
  auto start = proc::StartOf(pid);
  if (!start.ok())
    throw std::runtime_error("the start of process " + std::to_string(pid) + ": " + start.error().Text());
  return fsutil::MakerText({pid, proc::Stamp(*start)});
}

std::string EndedMaker() {
  int gate[2];
  if (::pipe(gate) != 0) throw std::runtime_error("pipe");
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Runs until the gate closes, so that its start can be read first.
    ::close(gate[1]);
    char c;
    (void)::read(gate[0], &c, 1);
    ::_exit(0);
  }
  ::close(gate[0]);
  std::string maker = MakerOf(pid);
  ::close(gate[1]);
  ::waitpid(pid, nullptr, 0);
  return maker;
}

}  // namespace testsupport
