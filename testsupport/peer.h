// Real peers for tests and benchmarks (nginx, bind9, pebble, a test's own
// stand-in server): a free port on 127.0.0.1 above 20000, and a program
// started in the background, ready once it accepts connections there and
// stopped by its pid.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

#include "internal/base/error.h"
#include "internal/fsutil/fd.h"

namespace testsupport {

// A port above 20000 on 127.0.0.1 that nobody holds right now, for TCP and
// UDP alike, or 0 when none was found. It is picked below the range the
// kernel hands out to outgoing connections, so only another test can take
// it before the caller binds it.
int FreePort();

// Whether something accepts TCP connections at 127.0.0.1:port.
bool Accepts(int port);

// A TCP socket listening on 127.0.0.1 at a free port above 20000, for a
// test's own stand-in server; port is set to it.
base::Result<fsutil::Fd> ListenLoopback(int& port);

// Where the output of a program started by Spawn goes.
struct SpawnIO {
  std::string log;        // the file it is written to; empty: /dev/null
  bool stdoutToo = true;  // false: only standard error goes to log
  bool append = false;    // false: the log is emptied first
};

// Starts argv with exactly env (nothing of this process's environment is
// passed on unless env holds it), standard input from /dev/null and its
// output as io says; the caller waits for it.
base::Result<pid_t> Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          const SpawnIO& io);

// A program started in the background; stopped (SIGTERM, then SIGKILL after
// five seconds) by its pid when dropped.
class Process {
 public:
  struct Options {
    std::vector<std::string> argv;
    std::vector<std::string> env{};  // added to this process's environment
    std::string log;                 // standard output and error, appended
    int port = 0;                    // ready when 127.0.0.1:port accepts
    std::vector<int> alsoPorts{};    // ... and so do these (a second listener)
    std::chrono::milliseconds ready{std::chrono::seconds(20)};
  };
  // Fails with the log's text when the program exits before it is ready or
  // is not ready in time (it is then stopped).
  static base::Result<std::unique_ptr<Process>> Start(const Options& o);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  void Stop();

 private:
  Process() = default;
  pid_t pid_ = -1;
};

}  // namespace testsupport
