// A process's start: when the process with an id started, which tells it
// from another that had the id. An id alone names no
// process for long: ids are handed out again, and after a reboot the
// services start in the same order, so a program often gets the id it had
// before, or the id another program had. The id together with the start
// names one process for as long as the machine runs. Across reboots it does
// where the system names its boots: Linux does (the boot id), so a start in
// one boot is never one in another. FreeBSD names none, and a start there
// is the time since the boot, to the microsecond: a process started after a
// reboot with the id of one before it, in the same microsecond since boot,
// has that process's stamp. A leftover of the earlier process is then taken
// for the later one's, at work, and waits for the start after it.
//
// This package sits below the file foundation. Its users: the rule for the
// makers of hidden names (internal/fsutil/hidden.h); the trust store's undo
// journal (host/truststore/undo.cpp), which records its maker by id and
// stamp and is judged by that rule; and the rc.d pidfile check.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace proc {

// Whether some process has this id, another user's included. Nothing is
// sent to it. An id the system cannot hold is no process: narrowing it
// could name process 1 or another that lives. It says nothing about which
// process that is: the rule for makers asks for the start as well, and the
// rc.d pidfile check, which asks only this, mirrors what rc(8) itself asks
// of a pidfile.
bool Runs(int64_t pid);

// When a process started, as the kernel keeps it.
struct Start {
  // The boot it started in, where the system names boots (Linux's boot id);
  // empty elsewhere.
  std::string boot;
  // Since that boot, in the system's own unit: clock ticks on Linux,
  // microseconds on FreeBSD. Unmoved by any step of the wall clock.
  uint64_t sinceBoot = 0;
  // The same moment on the wall clock as it reads now (it moves with every
  // step of the clock): to compare with a file's change time.
  int64_t realtimeNs = 0;
};

// The start of the process with this id; an error when none has it or its
// start cannot be read (another user's process under a hidden /proc).
base::Result<Start> StartOf(int64_t pid);

// A short text that tells two starts apart: "s" and twelve hex digits, a
// digest of the boot and the start since it (and salt, when given). Two
// processes that had one id have different stamps, unless the second
// started within the same clock tick as the first in the same boot, or, on
// FreeBSD (no boot named), in the same microsecond since a later boot.
std::string Stamp(const Start& s, std::string_view salt = {});

// Whether text has the form of a stamp.
bool IsStamp(std::string_view text);

// The decoders behind StartOf, the same on every system.

// Linux: the stat line of /proc/PID/stat (its 22nd field, the start in
// clock ticks since boot, counted after the last ")": the command name
// before it may hold blanks and parentheses), the boot id, the clock ticks
// per second, and the wall and boot clocks read now (nanoseconds).
base::Result<Start> StartFromProc(std::string_view stat, std::string_view bootID, int64_t ticksPerSecond,
                                  int64_t realNowNs, int64_t bootNowNs);

// FreeBSD: the kernel gives a process's start on the wall clock, as its
// start since boot plus the boot time it holds now; the boot time moves
// when the wall clock is stepped. The start since boot is the process's
// start less the boot time read around it, read again (a few times at
// most) until the boot time stood still meanwhile. bootTime and procStart
// read microseconds and give 0 or an errno.
base::Result<Start> StartFromKernel(const std::function<int(int64_t&)>& bootTime,
                                    const std::function<int(int64_t&)>& procStart);

}  // namespace proc
