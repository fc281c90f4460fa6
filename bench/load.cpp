// Load benchmark of the tool server (not a test; run it by hand):
//
//   build/bench/bench_load [--seconds 5] [--concurrency 1,16,64]
//                          [--server-cpus 0,1] [--client-cpus 2-7]
//                          [--client-wait sleep|poll]
//                          [--server build/tests/e2e/serve_fixture]
//                          [--audit /path/to/audit.jsonl]
//                          [--agent build/cmd/quorvane-host/quorvane-host]
//
// It starts the server (serve_fixture, one test tool), or with --agent the
// real program (agent.ping, a fresh fake host root), with the audit trail
// off; with --audit it then starts it again with the trail at that path and
// compares the two runs (how the trail-on rate scales with concurrency, and
// its p99 against the time of one append and fsync beside the trail,
// measured during the run, and the most that flush time allows). For each
// concurrency it opens that many keep-alive connections, each with its own
// streamable session, sending tools/call of the tool back to back for the
// given time (the connections shared among one client thread per client
// processor). It prints requests per second, p50 and p99 latency, errors,
// and the server's resident memory when idle and at its peak.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <signal.h>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include <sys/wait.h>

#include "bench/loadclient.h"
#include "testsupport/peer.h"
#include "testsupport/tempdir.h"

namespace {

using benchload::Clock;

struct Options {
  int seconds = 5;
  std::vector<int> concurrency{1, 16, 64};
  std::string serverCPUs;
  std::string clientCPUs;
  benchload::Wait wait = benchload::Wait::kSleep;
  std::string server = QV_SERVE_FIXTURE;
  std::string audit;
  std::string agent;
};

struct Row {
  int concurrency = 0;
  double rate = 0, p50 = 0, p99 = 0;
  uint64_t errors = 0;
  double flushMs = 0;  // median append and fsync beside the trail during the run; 0 without one
};

// Measures, while a run goes on, what one small append and fsync costs in
// the trail's folder: the disk is shared, so its flush time is only
// comparable when taken under the same load. It runs on the server's
// processors: a thread that sleeps in fsync wakes when the disk's interrupt
// reaches its processor, which takes longer from one that is not the
// interrupt's own (on a virtual machine, most of all from one that idles).
class FlushProbe {
 public:
  FlushProbe(const std::string& trail, std::string cpus) : cpus_(std::move(cpus)) {
    if (trail.empty()) return;
    path_ = trail + ".flush-probe";
    thread_ = std::thread([this] { run(); });
  }
  // Stops the probe; the median time in milliseconds (0 without samples).
  double Stop() {
    if (!thread_.joinable()) return 0;
    stop_ = true;
    thread_.join();
    if (ms_.empty()) return 0;
    std::sort(ms_.begin(), ms_.end());
    return ms_[ms_.size() / 2];
  }
  ~FlushProbe() { Stop(); }

 private:
  void run() {
    benchload::Pin(cpus_);
    int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    std::string line(400, 'x');
    line += '\n';
    while (!stop_) {
      auto t0 = Clock::now();
      if (::write(fd, line.data(), line.size()) < 0 || ::fsync(fd) != 0) break;
      ms_.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::close(fd);
    ::unlink(path_.c_str());
  }

  std::string path_;
  const std::string cpus_;
  std::atomic<bool> stop_{false};
  std::vector<double> ms_;
  std::thread thread_;
};

// Starts the server with the trail at audit (off when empty), runs every
// concurrency against it, prints the table and stops it.
bool runServer(const Options& opt, const std::string& audit, std::vector<Row>& rows) {
  std::string token = "bench-token-0123456789";
  std::string tool = "e2e.echo";
  std::string addr;
  std::optional<testsupport::TempDir> dir;
  pid_t pid = 0;
  if (!opt.agent.empty()) {
    // The real program, in a fake host root of its own, quiet on stderr.
    dir.emplace();
    const std::string& root = dir->path();
    dir->Write(".quorvane-host-root", "");
    addr = "127.0.0.1:" + std::to_string(testsupport::FreePort());
    std::ofstream(root + "/agent.json")
        << R"({"fqdn":"bench.test","mcp":{"listen":")" << addr << R"(","auditTrail":")"
        << (audit.empty() ? "off" : audit) << R"("}})";
    tool = "agent.ping";
    pid = ::fork();
    if (pid == 0) {
      benchload::Pin(opt.serverCPUs);
      int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 2);
      ::setenv("QUORVANE_HOST_ROOT", root.c_str(), 1);
      ::setenv("QUORVANE_AGENT_TOKEN", token.c_str(), 1);
      std::string cfg = root + "/agent.json";
      ::execl(opt.agent.c_str(), opt.agent.c_str(), "-config", cfg.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 100 && !benchload::Conn(addr).ok(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } else {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return false;
    pid = ::fork();
    if (pid == 0) {
      benchload::Pin(opt.serverCPUs);
      ::dup2(out[1], 1);
      ::setenv("QV_E2E_QUIET", "1", 1);
      if (!audit.empty()) ::setenv("QV_E2E_AUDIT_TRAIL", audit.c_str(), 1);
      ::execl(opt.server.c_str(), opt.server.c_str(), token.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    ::close(out[1]);
    std::string line;
    char ch;
    while (::read(out[0], &ch, 1) == 1 && ch != '\n') line += ch;
    if (line.rfind("listening ", 0) != 0) {
      std::fprintf(stderr, "the server did not start (%s)\n", opt.server.c_str());
      return false;
    }
    addr = line.substr(10);
  }
  benchload::Pin(opt.clientCPUs);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  long idle = benchload::MemoryKiB(pid, "VmRSS:");
  std::printf("server %s (%s, pid %d, cpus %s), client cpus %s (%s), %d s per run\n", addr.c_str(),
              opt.agent.empty() ? "serve_fixture, e2e.echo" : "quorvane-host, agent.ping", pid,
              opt.serverCPUs.empty() ? "all" : opt.serverCPUs.c_str(),
              opt.clientCPUs.empty() ? "all" : opt.clientCPUs.c_str(),
              opt.wait == benchload::Wait::kPoll ? "polling" : "sleeping", opt.seconds);
  std::printf("audit trail: %s\n", audit.empty() ? "off" : audit.c_str());
  std::printf("idle resident memory: %.1f MiB\n", idle / 1024.0);
  std::printf("%12s %12s %10s %10s %8s\n", "concurrency", "requests/s", "p50 ms", "p99 ms", "errors");

  for (int n : opt.concurrency) {
    FlushProbe probe(audit, opt.serverCPUs);
    double secs = 0;
    benchload::Result all =
        benchload::Run(addr, token, tool, n, std::chrono::seconds(opt.seconds), secs, opt.wait);
    const double flushMs = probe.Stop();
    auto pct = [&](double p) { return benchload::Percentile(all, p); };
    Row row{n, all.requests / secs, pct(0.50), pct(0.99), all.errors, flushMs};
    std::printf("%12d %12.0f %10.3f %10.3f %8llu", n, row.rate, row.p50, row.p99,
                static_cast<unsigned long long>(row.errors));
    if (flushMs > 0) std::printf("   flush beside the trail %.3f ms", flushMs);
    std::printf("\n");
    rows.push_back(row);
  }
  std::printf("peak resident memory: %.1f MiB\n", benchload::MemoryKiB(pid, "VmHWM:") / 1024.0);
  ::kill(pid, SIGTERM);
  int st = 0;
  ::waitpid(pid, &st, 0);
  return true;
}

const Row* at(const std::vector<Row>& rows, int concurrency) {
  for (const auto& r : rows) {
    if (r.concurrency == concurrency) return &r;
  }
  return nullptr;
}

// How the trail-on rates scale: at 16 and 64 clients against 1, or against
// half the trail-off rate where the processor rather than the flush is the
// limit, and the p99 at 16 against the disk's flush time.
void compare(const std::vector<Row>& off, const std::vector<Row>& on) {
  const Row* on1 = at(on, 1);
  if (on1 == nullptr || on1->rate <= 0) return;
  for (auto [n, times] : {std::pair{16, 8.0}, std::pair{64, 20.0}}) {
    const Row* r = at(on, n);
    const Row* o = at(off, n);
    if (r == nullptr || o == nullptr) continue;
    double target = std::min(times * on1->rate, o->rate / 2);
    std::printf(
        "trail on at %d: %.0f calls/s, %.1fx the rate at 1, %.2f of the trail-off rate; target %.0f "
        "(the lower of %.0fx and half the trail-off rate): %s\n",
        n, r->rate, r->rate / on1->rate, r->rate / o->rate, target, times,
        r->rate >= target ? "met" : "NOT met");
    // What the disk allows at most: every caller's line in every flush, and
    // the callers back before the next flush begins.
    if (r->flushMs > 0) {
      const double ceiling = n * 1000 / r->flushMs;
      std::printf(
          "  the disk's bound at %d: %.0f calls/s (%d lines a flush of %.3f ms), %.2f of the trail-off "
          "rate\n",
          n, ceiling, n, r->flushMs, ceiling / o->rate);
    }
  }
  if (const Row* r = at(on, 16); r != nullptr && r->flushMs > 0) {
    std::printf(
        "trail on at 16: p99 %.3f ms, %.1f flush times (%.3f ms, measured during the run); target under 3: "
        "%s\n",
        r->p99, r->p99 / r->flushMs, r->flushMs, r->p99 < 3 * r->flushMs ? "met" : "NOT met");
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--seconds") {
      opt.seconds = std::stoi(v);
    } else if (k == "--concurrency") {
      opt.concurrency.clear();
      std::stringstream ss(v);
      for (std::string p; std::getline(ss, p, ',');) opt.concurrency.push_back(std::stoi(p));
    } else if (k == "--server-cpus") {
      opt.serverCPUs = v;
    } else if (k == "--client-cpus") {
      opt.clientCPUs = v;
    } else if (k == "--client-wait") {
      if (!benchload::ParseWait(v, opt.wait)) {
        std::fprintf(stderr, "--client-wait: sleep or poll, not %s\n", v.c_str());
        return 2;
      }
    } else if (k == "--server") {
      opt.server = v;
    } else if (k == "--audit") {
      opt.audit = v;
    } else if (k == "--agent") {
      opt.agent = v;
    } else {
      std::fprintf(stderr, "unknown option %s\n", k.c_str());
      return 2;
    }
  }

  std::vector<Row> off, on;
  if (!runServer(opt, "", off)) return 1;
  if (!opt.audit.empty()) {
    std::printf("\n");
    if (!runServer(opt, opt.audit, on)) return 1;
    compare(off, on);
  }
  return 0;
}
