// Processes in pid spaces of their own, for the crash sweeps' restarts: a
// crashed run and the next start it plays can then have one process id, or
// the crashed run's id can be another program's, as after a reboot. Linux
// gives a process pid namespaces (to root); FreeBSD has none (a jail shares
// the host's ids), so there these restarts cannot be played.
#pragma once

#include <functional>

#include "internal/base/error.h"

namespace testsupport::detail {

// Runs fn in a process of a fresh pid namespace, with /proc mounted for
// that namespace, after `others` processes of another program (a sleep)
// took the ids before it, so that fn's process has id 2 + others; they run
// until fn has ended. Gives fn's end: its exit code, or 128 and the number
// of the signal that ended it. An error when no pid namespace can be had.
base::Result<int> RunInPidSpace(const std::function<int()>& fn, int others);

// Returns once the clock that process starts are read on has passed its
// current tick: a process started from now on has another start than every
// process started before.
void AwaitNextStartTick();

}  // namespace testsupport::detail
