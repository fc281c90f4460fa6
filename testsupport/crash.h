// Crash tests: an operation run in a child process that is killed (SIGKILL)
// just before its n-th change to the file system, so a test can look at what
// a crash at that step leaves on disk and check that the next run settles it.
// The changes counted are the ones announced through fsutil::Announce.
#pragma once

#include <functional>
#include <string>

#include "internal/base/error.h"

namespace testsupport {

// What one child did.
struct CrashRun {
  // The operation ran to its end (it was not killed); `error` is what it
  // returned, empty for success.
  bool finished = false;
  std::string error;
  // Changes announced before the kill or the end.
  int changes = 0;
  // The change the child was killed at ("rename /x/y"), empty when finished.
  std::string killed_at;
  // The child's process id, as the child saw it.
  int crashed_pid = 0;
};

// Runs op in a child process killed just before its n-th change (1-based);
// n = 0 never kills, which counts the changes of a whole run. The child
// leaves through _exit: nothing of the parent's state is torn down twice.
base::Result<CrashRun> RunKilledAtChange(const std::function<base::Error()>& op, int n);

// Runs op killed at change 1, then 2, and so on, calling check(run) after
// each run, until a run reaches its end without being killed (check sees
// that one too). check looks at what the crash left, runs whatever the next
// start would run, and puts back the fixture the next run starts from.
// Returns the number of crash points visited.
base::Result<int> SweepCrashes(const std::function<base::Error()>& op,
                               const std::function<void(const CrashRun&)>& check);

// SweepCrashes with the crash points dealt out to `workers` processes (0:
// as many as half the processors, at most four). Each worker sees its own
// copy of the directory `own`, taken as it stands now and mounted privately
// over it, so runs that keep absolute paths under it cannot meet; every
// file op and check touch must lie under own. A worker's test failures are
// reported again in this process. Where a private mount is refused (no
// privilege, no namespaces, and always on FreeBSD, which has no mounts of a
// process's own: owncopy.h) the points are run one after another here.
base::Result<int> SweepCrashesApart(const std::function<base::Error()>& op,
                                    const std::function<void(const CrashRun&)>& check, const std::string& own,
                                    int workers = 0);

// How the next start a sweep plays meets the process id of the run a
// crash stopped.
enum class Restart {
  // Each in a fresh pid space: the next start has the id the crashed run
  // had, as after a reboot, when the services start in the same order.
  kSameId,
  // The crashed run's id belongs to another program that runs on, and the
  // next start has another.
  kIdTaken,
};

// SweepCrashes with each run, and each check, in pid spaces of their own
// (testsupport/pidspace.h), so that check runs with the id how says. check
// runs in a process of its own: what it changes in memory is gone after
// it (what it puts on disk stays); its test failures are reported here.
// The CrashRun check sees carries the id the crashed run had (crashed_pid).
// With own given, the points are dealt out to workers as SweepCrashesApart
// deals them. An error Is(ErrNoPidSpaces) where pid spaces cannot be had:
// the caller skips, saying why.
base::Result<int> SweepCrashesRestarted(const std::function<base::Error()>& op,
                                        const std::function<void(const CrashRun&)>& check, Restart how,
                                        const std::string& own = "", int workers = 0);
extern const base::Error ErrNoPidSpaces;

// No error where this system gives a test pid spaces of its own; else an
// error Is(ErrNoPidSpaces) saying why not (no privilege to make them, or
// FreeBSD, which has none). Found once, by a process started in one. A test
// that must know before its sweep runs (one that plants a failure for the
// sweep to report) skips on it.
base::Error PidSpacesRefused();

// The id of a process that has ended: what a leftover of a crashed run
// carries. (Ids are reused in time; within a test's life this one is not.)
int EndedPid();

// The maker text (fsutil::MakerText) a hidden name of a process that runs
// carries: its id and the stamp of its start, read as the program reads it.
std::string MakerOf(int pid);
// The maker text of a process that ran and has ended: an id no process has
// now, with the stamp of that process's real start.
std::string EndedMaker();

}  // namespace testsupport
