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

  // Sends one request and reads its answer (Content-Length framed); false
  // on any transport fault.
  bool RoundTrip(const std::string& request, int& status, std::string& headers, std::string& body);

 private:
  bool fill();
  int fd_ = -1;
  std::string buf_;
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

// One client: opens a connection and a session at addr (token as the
// bearer), calls tool with no arguments back to back until the deadline,
// then ends the session. A call counts as an error unless it is a 200 with
// a result that is not marked as an error.
void Worker(const std::string& addr, const std::string& token, const std::string& tool,
            Clock::time_point until, Result& out);

// Worker on n threads at once for the given time; the sum, with every
// latency sorted, and the seconds it took.
Result Run(const std::string& addr, const std::string& token, const std::string& tool, int n,
           std::chrono::seconds length, double& seconds);

// The latency at fraction p (0.5, 0.99) of a sorted result, in ms.
double Percentile(const Result& r, double p);

}  // namespace benchload
