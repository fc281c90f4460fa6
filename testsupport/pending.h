// Whether a signal sent to a process is still waiting to be taken, as the
// kernel records it, so that a test sends the next one only once the last
// was taken: two of the same signal pending at once are one. Linux shows
// the process's pending set in /proc/<pid>/status, FreeBSD in the
// kern.proc.pid sysctl's record.
#pragma once

#include <sys/types.h>

#include "internal/base/error.h"

namespace testsupport {

// Whether sig, sent to the process pid, waits in its pending set (taken by
// none of its threads yet); false once the process is gone.
base::Result<bool> SignalPending(pid_t pid, int sig);

}  // namespace testsupport
