// The agent beside a peer (not a test; run it by hand, or through
// bench/mcp_peers.sh, which prepares everything it needs):
//
//   build/bench/bench_peers --agent build/cmd/quorvane-host/quorvane-host
//                           --peer DIR --root5 ROOT --root140 ROOT
//                           [--node PATH (default: node from the program list)] [--seconds 5] [--rounds 3]
//                           [--concurrency 1,16] [--server-cpus 2-3]
//                           [--client-cpus 4-7] [--client-wait sleep|poll]
//                           [--tools agent.ping,trust.list]
//
// The peer is a trivial tool server on the MCP TypeScript SDK (DIR holds
// bench/peer/server.mjs with its node_modules installed); the agent runs
// twice, once in each fake host root given (the first with a few trust
// anchors, the second with many), with the audit trail off. Every server
// runs on the server processors, the clients on the client processors, and
// all of them stay up for the whole run. Each round measures, at each
// concurrency, the peer's tool and then each of the agent's tool families
// with the same client (bench/loadclient.h); the rounds interleave so that
// a change in the machine's load falls on every tool alike. It prints calls
// a second (min / median / max over the rounds), the same as times the
// peer's rate in the same round, and the servers' resident memory after
// the load. --tools measures only the agent's tools named (the peer always
// runs: every ratio is to it).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <map>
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
#include "testsupport/programs.h"

namespace {

constexpr const char* kToken = "bench-token-0123456789";

struct Options {
  std::string agent;
  std::string peer;
  std::string root5;
  std::string root140;
  std::string node;  // empty: the program list's node
  int seconds = 5;
  int rounds = 3;
  std::vector<int> concurrency{1, 16};
  std::string serverCPUs = "2-3";
  std::string clientCPUs = "4-7";
  benchload::Wait wait = benchload::Wait::kSleep;
  std::vector<std::string> tools;  // empty: every family
};

struct Server {
  std::string name;
  pid_t pid = -1;
  std::string addr;
  std::string log;  // where its standard error goes
  long loadedKiB = -1;  // resident memory right after its last run
};

// The peer: node running server.mjs in dir, which prints its address first.
bool startPeer(const Options& opt, Server& s) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return false;
  s.name = "peer";
  s.log = "/dev/null";
  s.pid = ::fork();
  if (s.pid == 0) {
    benchload::Pin(opt.serverCPUs);
    ::dup2(out[1], 1);
    if (::chdir(opt.peer.c_str()) != 0) _exit(127);
    ::execl(opt.node.c_str(), opt.node.c_str(), "server.mjs", "0", static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(out[1]);
  std::string line;
  char ch;
  while (::read(out[0], &ch, 1) == 1 && ch != '\n') line += ch;
  ::close(out[0]);
  if (line.rfind("listening ", 0) != 0) {
    std::fprintf(stderr, "the peer did not start (%s/server.mjs under %s)\n", opt.peer.c_str(), opt.node.c_str());
    return false;
  }
  s.addr = line.substr(10);
  return true;
}

// The agent in root, on a free loopback port, the trail off, its log in
// <root>/agent.log.
bool startAgent(const Options& opt, const std::string& name, const std::string& root, Server& s) {
  s.name = name;
  s.addr = "127.0.0.1:" + std::to_string(testsupport::FreePort());
  s.log = root + "/agent.log";
  const std::string cfg = root + "/agent.json";
  std::ofstream(cfg) << R"({"fqdn":"bench.test","dataDir":")" << root << R"(/data","mcp":{"listen":")"
                     << s.addr << R"(","auditTrail":"off"}})";
  s.pid = ::fork();
  if (s.pid == 0) {
    benchload::Pin(opt.serverCPUs);
    int log = ::open(s.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (log >= 0) ::dup2(log, 2);
    ::setenv("QUORVANE_HOST_ROOT", root.c_str(), 1);
    ::setenv("QUORVANE_AGENT_TOKEN", kToken, 1);
    ::execl(opt.agent.c_str(), opt.agent.c_str(), "-config", cfg.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  for (int i = 0; i < 200; ++i) {
    if (benchload::Conn(s.addr).ok()) return true;
    int st = 0;
    if (::waitpid(s.pid, &st, WNOHANG) == s.pid) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::fprintf(stderr, "the agent in %s did not start; its log: %s\n", root.c_str(), s.log.c_str());
  return false;
}

void stop(Server& s) {
  if (s.pid <= 0) return;
  ::kill(s.pid, SIGTERM);
  int st = 0;
  ::waitpid(s.pid, &st, 0);
  s.pid = -1;
}

struct Target {
  Target(std::string l, size_t s, std::string t) : label(std::move(l)), server(s), tool(std::move(t)) {}
  std::string label;
  size_t server;  // index into the servers
  std::string tool;
  bool offered = true;
  // rate[concurrency][round]; errors over every run
  std::map<int, std::vector<double>> rate;
  std::map<int, std::vector<double>> p99;
  uint64_t errors = 0;
  std::string firstError;
};

struct Spread {
  double min = 0, median = 0, max = 0;
};

Spread spread(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

std::vector<int> parseList(const std::string& s) {
  std::vector<int> out;
  std::stringstream ss(s);
  for (std::string p; std::getline(ss, p, ',');) out.push_back(std::stoi(p));
  return out;
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--agent") {
      opt.agent = v;
    } else if (k == "--peer") {
      opt.peer = v;
    } else if (k == "--root5") {
      opt.root5 = v;
    } else if (k == "--root140") {
      opt.root140 = v;
    } else if (k == "--node") {
      opt.node = v;
    } else if (k == "--seconds") {
      opt.seconds = std::max(1, std::stoi(v));
    } else if (k == "--rounds") {
      opt.rounds = std::max(1, std::stoi(v));
    } else if (k == "--concurrency") {
      opt.concurrency = parseList(v);
    } else if (k == "--server-cpus") {
      opt.serverCPUs = v;
    } else if (k == "--client-cpus") {
      opt.clientCPUs = v;
    } else if (k == "--client-wait") {
      if (!benchload::ParseWait(v, opt.wait)) {
        std::fprintf(stderr, "--client-wait: sleep or poll, not %s\n", v.c_str());
        return 2;
      }
    } else if (k == "--tools") {
      std::stringstream ss(v);
      for (std::string t; std::getline(ss, t, ',');) opt.tools.push_back(t);
    } else {
      std::fprintf(stderr, "unknown option %s\n", k.c_str());
      return 2;
    }
  }
  if (opt.agent.empty() || opt.peer.empty() || opt.root5.empty() || opt.root140.empty()) {
    std::fprintf(stderr, "usage: %s --agent BIN --peer DIR --root5 ROOT --root140 ROOT [options]\n", argv[0]);
    return 2;
  }
  if (opt.node.empty()) {
    auto node = testsupport::FindProgram("node");
    if (!node) {
      std::fprintf(stderr, "%s\n", node.error().Text().c_str());
      return 2;
    }
    opt.node = *node;
  }

  std::vector<Server> servers(3);
  auto stopAll = [&] {
    for (auto& s : servers) stop(s);
  };
  if (!startPeer(opt, servers[0]) || !startAgent(opt, "agent", opt.root5, servers[1]) ||
      !startAgent(opt, "agent (140 roots)", opt.root140, servers[2])) {
    stopAll();
    return 1;
  }
  benchload::Pin(opt.clientCPUs);

  std::vector<Target> targets{
      {"peer (trivial tool)", 0, "ping"},
      {"agent.ping", 1, "agent.ping"},
      {"acme.account_list", 1, "acme.account_list"},
      {"host.metrics_now", 1, "host.metrics_now"},
      {"host.service_list", 1, "host.service_list"},
      {"host.info", 1, "host.info"},
      {"cert.list", 1, "cert.list"},
      {"trust.list (5 roots)", 1, "trust.list"},
      {"trust.list (140 roots)", 2, "trust.list"},
      {"acme.account_list (3 accounts)", 2, "acme.account_list"},
      {"cert.list (an authority)", 2, "cert.list"},
  };

  std::printf("servers on cpus %s, clients on cpus %s (%s), audit trail off, %d s per run, %d rounds\n",
              opt.serverCPUs.c_str(), opt.clientCPUs.c_str(),
              opt.wait == benchload::Wait::kPoll ? "polling" : "sleeping", opt.seconds, opt.rounds);
  for (const auto& s : servers) std::printf("  %-18s %s (pid %d)\n", s.name.c_str(), s.addr.c_str(), s.pid);
  std::printf("load average at the start: %s\n", loadAverage().c_str());

  if (!opt.tools.empty()) {
    for (size_t i = 1; i < targets.size(); ++i) {
      if (std::find(opt.tools.begin(), opt.tools.end(), targets[i].tool) == opt.tools.end())
        targets[i].offered = false;
    }
  }

  // A warm-up second of each at concurrency 1: it finds the tools that are
  // not offered here before any round counts.
  for (auto& t : targets) {
    if (!t.offered) continue;
    double secs = 0;
    auto r = benchload::Run(servers[t.server].addr, kToken, t.tool, 1, std::chrono::seconds(1), secs);
    if (r.requests == 0 || r.errors > 0) {
      t.offered = false;
      std::printf("  %s: left out, it fails here: %s\n", t.label.c_str(), r.firstError.c_str());
    }
  }
  if (!targets[0].offered) {
    stopAll();
    return 1;
  }

  for (int round = 1; round <= opt.rounds; ++round) {
    for (int n : opt.concurrency) {
      for (auto& t : targets) {
        if (!t.offered) continue;
        double secs = 0;
        auto r = benchload::Run(servers[t.server].addr, kToken, t.tool, n, std::chrono::seconds(opt.seconds),
                                secs, opt.wait);
        t.rate[n].push_back(r.requests / secs);
        t.p99[n].push_back(benchload::Percentile(r, 0.99));
        t.errors += r.errors;
        if (t.firstError.empty()) t.firstError = r.firstError;
        servers[t.server].loadedKiB = benchload::MemoryKiB(servers[t.server].pid, "VmRSS:");
      }
    }
    std::fprintf(stderr, "round %d of %d done\n", round, opt.rounds);
  }

  std::printf("load average at the end: %s\n", loadAverage().c_str());
  for (int n : opt.concurrency) {
    std::printf("\nconcurrency %d: calls/s and times the peer, min / median / max over %d rounds\n", n,
                opt.rounds);
    std::printf("%-31s %26s %22s %10s %7s\n", "tool", "calls/s", "times the peer", "p99 ms", "errors");
    const auto& peer = targets[0].rate[n];
    for (auto& t : targets) {
      if (!t.offered) continue;
      const auto& rates = t.rate[n];
      std::vector<double> times;
      for (size_t i = 0; i < rates.size() && i < peer.size(); ++i) times.push_back(peer[i] > 0 ? rates[i] / peer[i] : 0);
      Spread r = spread(rates), x = spread(times), p = spread(t.p99[n]);
      char a[64], b[64];
      std::snprintf(a, sizeof a, "%.0f / %.0f / %.0f", r.min, r.median, r.max);
      std::snprintf(b, sizeof b, "%.2f / %.2f / %.2f", x.min, x.median, x.max);
      std::printf("%-31s %26s %22s %10.3f %7llu\n", t.label.c_str(), a, b, p.median,
                  static_cast<unsigned long long>(t.errors));
    }
  }
  for (const auto& t : targets) {
    if (t.offered && !t.firstError.empty())
      std::printf("%s: first failed call: %s\n", t.label.c_str(), t.firstError.c_str());
  }

  // Each server's memory is compared as its own last run left it: read
  // at the end, a server measured early in the round has idled longest
  // and may have given memory back meanwhile (the peer's collector does).
  std::printf("\nresident memory right after its last run / at the end / peak:\n");
  const double peerKiB = static_cast<double>(servers[0].loadedKiB);
  for (const auto& s : servers) {
    if (s.loadedKiB < 0) {
      std::printf("  %-18s no run\n", s.name.c_str());
      continue;
    }
    const double loaded = static_cast<double>(s.loadedKiB);
    std::printf("  %-18s %7.1f / %7.1f / %7.1f MiB, %.2f of the peer's right after its last run\n",
                s.name.c_str(), loaded / 1024.0, benchload::MemoryKiB(s.pid, "VmRSS:") / 1024.0,
                benchload::MemoryKiB(s.pid, "VmHWM:") / 1024.0, peerKiB > 0 ? loaded / peerKiB : 0);
  }
  stopAll();
  return 0;
}
