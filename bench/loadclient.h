// The load benchmarks' client: keep-alive HTTP/1.1 connections, each with
// its own streamable session, sending one tools/call back to back. Shared by
// bench_load (one server) and bench_peers (the agent beside a peer).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

namespace benchload {

using Clock = std::chrono::steady_clock;

// "2-3", "4,6,7" and the like: the processors named.
std::vector<int> ParseCPUs(const std::string& list);
// Pins the calling thread (and what it starts afterwards) to the
// processors in list; nothing when list is empty.
void Pin(const std::string& list);
// A process's resident memory from /proc in KiB: field "VmRSS:" now, or
// "VmHWM:" (the peak); -1 when it cannot be read.
long MemoryKiB(pid_t pid, const char* field);

class Conn {
 public:
  explicit Conn(const std::string& addr);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  bool ok() const { return fd_ >= 0; }

  int fd() const { return fd_; }

  // Sends one request and reads its answer (Content-Length framed); false
  // on any transport fault.
  bool RoundTrip(const std::string& request, int& status, std::string& headers, std::string& body);

  // Sends a request without waiting for its answer; false on a fault.
  bool Send(const std::string& request);
  // Reads what has arrived without waiting for more: the bytes read (0
  // when none were waiting), -1 when the connection failed or closed.
  ssize_t ReadReady();
  // Takes one whole answer from what has been read; false when it has not
  // all arrived yet.
  bool Take(int& status, std::string& headers, std::string& body);

 private:
  ssize_t fill(int flags);
  int fd_ = -1;
  std::vector<char> buf_;
  size_t have_ = 0;  // bytes read and not yet taken, from buf_'s start
};

// A header's value in a block of response headers, its name matched
// without regard to case; empty when absent.
std::string Header(const std::string& headers, const std::string& name);

struct Result {
  uint64_t requests = 0;
  uint64_t errors = 0;
  std::vector<uint32_t> micros;
  std::string firstError;  // what the first failed call answered, cut short
};

// How a client thread waits for answers: asleep until one arrives, or
// polling its connections without sleeping. A sleeping client is woken by
// every answer: over loopback the server's own send does that wake-up, and
// the wake-up adds to every call's round trip, costs a client on another
// machine does not put on the server. A polling client keeps its
// processors busy the whole run.
enum class Wait { kSleep, kPoll };

// "sleep" or "poll"; false for anything else.
bool ParseWait(const std::string& s, Wait& w);

// One client thread: opens n connections, each with a session at addr
// (token as the bearer), and on each calls tool with no arguments back to
// back until the deadline, then ends the sessions. A call counts as an
// error unless it is a 200 with a result that is not marked as an error.
void Worker(const std::string& addr, const std::string& token, const std::string& tool, int n,
            Clock::time_point until, Wait wait, Result& out);

// n connections calling at once for the given time, shared among as many
// Worker threads as the caller may use processors (at most n): the sum,
// with every latency sorted, and the seconds it took.
Result Run(const std::string& addr, const std::string& token, const std::string& tool, int n,
           std::chrono::seconds length, double& seconds, Wait wait = Wait::kSleep);

// The latency at fraction p (0.5, 0.99) of a sorted result, in ms.
double Percentile(const Result& r, double p);

}  // namespace benchload
