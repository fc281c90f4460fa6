// Running another program to completion, bounded in time and in output.
// Callers run service(8) verbs through this while holding locks, so Run
// never leaks one of our descriptors into the child and never waits past
// the time limit for anything the child left behind.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace proc {

struct Command {
  // argv[0] is an absolute path; it is executed directly, never through a
  // shell.
  std::vector<std::string> argv{};
  // The whole environment, "NAME=value" each; empty means only
  // PATH=/sbin:/bin:/usr/sbin:/usr/bin.
  std::vector<std::string> env{};
  // Working directory; empty means "/".
  std::string dir{};
  // Must be positive: there is no unbounded run.
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
  // Output kept; what comes beyond it is read and dropped.
  size_t max_output = 64 * 1024;
  // At the deadline, kill the program's whole process group (true) or only
  // the program itself, leaving what it started to run on (false).
  bool kill_group = true;
  // Once the program has exited or been killed, how long to keep reading
  // while something it started still holds the output open; zero returns at
  // once with what the pipe holds.
  std::chrono::milliseconds output_wait{0};
};

struct Outcome {
  int exit_code = -1;  // the exit status when the program exited
  int signal = 0;      // the signal that ended it, when one did
  bool timed_out = false;
  // Standard output and standard error interleaved as they arrived, at most
  // max_output bytes.
  std::string output;
  bool truncated = false;  // more output came and was dropped
  std::chrono::milliseconds elapsed{0};
};

// Starts c.argv[0] in a process group of its own, with standard input from
// /dev/null, standard output and error into one pipe, and no other
// descriptor; collects its output until it exits. At the deadline the whole
// group is killed (SIGKILL) and timed_out set. Once the program itself has
// exited Run returns, even if something it started still holds the output
// open (or, with output_wait, once that open output has closed or the wait
// is over); such leftovers are not killed (a service start leaves its daemon
// running).
//
// A program that cannot be started is an error, not an Outcome:
// "start /path: no such file or directory" (Errno() kept), or
// "start /path: chdir /dir: ..." for a bad working directory.
base::Result<Outcome> Run(const Command& c);

}  // namespace proc
