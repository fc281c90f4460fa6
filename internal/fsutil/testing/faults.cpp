// The settings behind flushfault.h and restarted.h, laid into the
// foundation through its hooks (internal/fsutil/hooks.h).
#include <cerrno>
#include <mutex>
#include <string>
#include <time.h>
#include <unistd.h>

#include "internal/base/text.h"
#include "internal/fsutil/files.h"
#include "internal/fsutil/hooks.h"
#include "internal/fsutil/testing/flushfault.h"
#include "internal/fsutil/testing/restarted.h"

namespace fsutil::testing {

namespace {

// One kind of flush made to fail: the nth one counted, of dir alone when
// it is set.
struct Fault {
  int nth = 0;
  std::string dir;
  int counted = 0;
  std::string failed;  // what the nth flush was of, once it came

  // Whether this flush, of a thing in or named by where, is the one.
  bool hit(const std::string& where) {
    if (nth == 0 || (!dir.empty() && base::CleanPath(where) != dir)) return false;
    return ++counted == nth;
  }
  int lay(int n, std::string d) {
    const int was = counted;
    nth = n;
    dir = d.empty() ? "" : base::CleanPath(d);
    counted = 0;
    failed.clear();
    return was;
  }
};

std::mutex mu;
Fault dirs, files;

int flush(FlushOf what, const std::string& shown) {
  std::lock_guard lock(mu);
  Fault& f = what == FlushOf::kDirectory ? dirs : files;
  if (!f.hit(what == FlushOf::kDirectory ? shown : Dir(shown))) return 0;
  f.failed = shown;
  return EIO;
}

int lay(Fault& f, int nth, std::string dir) {
  std::lock_guard lock(mu);
  flushHook.store(flush, std::memory_order_release);
  return f.lay(nth, std::move(dir));
}

// The restarts played, by the process that played them (a child forked
// since is a start of its own).
pid_t restartedPid = -1;
int restarts = 0;
int64_t restartedNs = 0;

int restarted(pid_t pid, int64_t* at) {
  std::lock_guard lock(mu);
  if (pid != restartedPid) return 0;
  *at = restartedNs;
  return restarts;
}

}  // namespace

int FailDirFlush(int nth, std::string dir) { return lay(dirs, nth, std::move(dir)); }

int FailFileFlush(int nth, std::string dir) { return lay(files, nth, std::move(dir)); }

std::string FailedFlush() {
  std::lock_guard lock(mu);
  return !dirs.failed.empty() ? dirs.failed : files.failed;
}

void TreatAsRestarted() {
  std::lock_guard lock(mu);
  const pid_t pid = ::getpid();
  if (pid != restartedPid) restarts = 0;
  restartedPid = pid;
  ++restarts;
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  restartedNs = static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
  restartHook.store(restarted, std::memory_order_release);
}

}  // namespace fsutil::testing
