// Hostile clients against the tool server (not a test; run it by hand):
//
//   build/bench/bench_hostile [--attack all|stall|pipeline|refused|leave|tls]
//       [--clients 900] [--seconds 15] [--limit 1024] [--warm 48]
//       [--server build/tests/e2e/serve_fixture]
//       [--agent build/cmd/quorvane-host/quorvane-host]
//
// Each attack starts the server afresh with a limit of --limit descriptors:
// the test server (one tool, e2e.echo), or with --agent the real program on
// a fake host root with a trust store (scripts/seed-trust), whose token
// holder calls agent.ping and trust.list in turn; first --warm calls at once,
// four times, warm the server's tool workers. For --seconds, while the
// attack goes on, a token holder calls a tool on a new connection every
// half second. The attacks:
//   stall     2,000 connections without a token that never finish a request
//             (half send nothing, half the start of a header), reopened as
//             soon as closed, and 40 threads flooding header fields;
//   pipeline  --clients connections without a token, each sending GET
//             /healthz back to back (as much as its socket takes) and
//             never reading an answer, reopened as soon as closed;
//   refused   the same with GET /mcp, which is refused (401);
//   leave     300 clients one after another: a tools/call on a kept-alive
//             connection, its answer read, then the connection closed;
//   tls       (with --agent only, not in all) the agent serving HTTPS with
//             a certificate of its own (mcp.tlsCert, mcp.tlsKey):
//             --clients connections without a token that each finish a TLS
//             handshake, then send GET /healthz and POST /mcp back to back
//             and never read, reopened as soon as closed; the token holder
//             calls agent.ping on a new TLS connection every 200 ms, each
//             call on a thread of its own, and a call counts as answered
//             within 5 s or not.
// Each prints the token holder's calls (answered, over a second, slowest),
// the server's descriptors before, at most during, and 2 s after the
// attack (and for leave, its sockets), the longest its listening socket's
// queue of connections waiting to be accepted was, its resident memory,
// and its log lines of failed accepts and of descriptors run out.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <poll.h>
#include <signal.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include "bench/hostile_tls.h"
#include "bench/loadclient.h"
#include "testsupport/peer.h"
#include "testsupport/pki.h"
#include "testsupport/tempdir.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Options {
  std::string attack = "all";
  int clients = 900;
  int seconds = 15;
  int limit = 1024;
  int warm = 48;
  std::string server = QV_SERVE_FIXTURE;
  std::string agent;
};

sockaddr_in target;

// A connection to the server; a non-blocking one is still on its way (a
// full queue of the server's holds it back without holding the caller).
int dial(bool nonBlocking = false) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The server's open descriptors, and how many of them are sockets.
std::pair<int, int> descriptors(pid_t pid) {
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return {-1, -1};
  int all = 0, sockets = 0;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    ++all;
    char link[64];
    ssize_t n = ::readlink((dir + "/" + e->d_name).c_str(), link, sizeof link - 1);
    if (n > 0 && std::string_view(link, static_cast<size_t>(n)).starts_with("socket:")) ++sockets;
  }
  ::closedir(d);
  return {all, sockets};
}

// The connections waiting in the queue of the listening socket on port
// (its receive queue, as /proc/net/tcp shows a listening socket's); -1 when
// it is not found.
int acceptQueue(uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    unsigned localPort = 0, state = 0, tx = 0, rx = 0;
    if (std::sscanf(line.c_str(), " %*d: %*8x:%x %*8x:%*x %x %x:%x", &localPort, &state, &tx, &rx) == 4 &&
        localPort == port && state == 0x0A)
      return static_cast<int>(rx);
  }
  return -1;
}

// Keeps n connections open that never finish a request; reopens the ones
// the server closes.
void stall(int n, const std::atomic<bool>& stop) {
  std::vector<pollfd> fds(n);
  auto open = [&](int i) {
    fds[i].fd = dial();
    fds[i].events = POLLIN;
    if (fds[i].fd >= 0 && i % 2 == 1) {
      const char start[] = "POST /mcp HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\nX-Slow: ";
      (void)::send(fds[i].fd, start, sizeof start - 1, MSG_NOSIGNAL);
    }
  };
  for (int i = 0; i < n && !stop; ++i) open(i);
  char buf[4096];
  while (!stop) {
    if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
    for (int i = 0; i < n; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      if (::recv(fds[i].fd, buf, sizeof buf, MSG_DONTWAIT) > 0) continue;
      ::close(fds[i].fd);
      open(i);
    }
  }
  for (auto& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }
}

// Sends header fields until the server refuses or closes, then again on a
// new connection.
void flood(bool big, const std::atomic<bool>& stop) {
  std::string field = big ? "X-Big: " + std::string(8192, 'a') + "\r\n" : "X-A: b\r\n";
  std::string many;
  while (many.size() < 64 * 1024) many += field;
  while (!stop) {
    int fd = dial();
    if (fd < 0) {
      std::this_thread::sleep_for(10ms);
      continue;
    }
    (void)::send(fd, "GET /healthz HTTP/1.1\r\nHost: x\r\n", 33, MSG_NOSIGNAL);
    while (!stop && ::send(fd, many.data(), many.size(), MSG_NOSIGNAL) > 0) {
    }
    ::close(fd);
  }
}

// Keeps n connections that send request after request and never read an
// answer; a connection the server closes (or resets) is opened again.
void pipeline(int n, const std::string& request, const std::atomic<bool>& stop, std::atomic<long>& reopened) {
  std::string many;
  while (many.size() < 64 * 1024) many += request;
  std::vector<pollfd> fds(n);
  for (int i = 0; i < n && !stop; ++i) fds[i] = {dial(true), POLLOUT, 0};
  while (!stop) {
    if (::poll(fds.data(), fds.size(), 100) < 0) continue;
    for (auto& p : fds) {
      if (p.fd >= 0 && (p.revents & (POLLERR | POLLHUP)) == 0) {
        if ((p.revents & POLLOUT) == 0) continue;
        ssize_t sent = ::send(p.fd, many.data(), many.size(), MSG_NOSIGNAL);
        if (sent > 0 || errno == EAGAIN) continue;
      }
      if (p.fd >= 0) ::close(p.fd);
      p.fd = dial(true);
      ++reopened;
    }
  }
  for (auto& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }
}

std::string callRequest(const std::string& token, const std::string& tool, bool close) {
  std::string body =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + tool + R"(","arguments":{}}})";
  return "POST /mcp/message HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
         "\r\nContent-Type: application/json\r\n" + (close ? "Connection: close\r\n" : "") +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Reads an answer on fd until its JSON-RPC result has come (or 10 s).
bool readResult(int fd) {
  std::string got;
  char buf[16384];
  pollfd p{fd, POLLIN, 0};
  while (got.find("\"result\"") == std::string::npos && ::poll(&p, 1, 10000) > 0) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got.rfind("HTTP/1.1 200", 0) == 0 && got.find("\"result\"") != std::string::npos;
}

// One tools/call on a new connection; how long its answer took, or -1.
double call(const std::string& token, const std::string& tool) {
  std::string req = callRequest(token, tool, true);
  auto t0 = Clock::now();
  int fd = dial();
  if (fd < 0) return -1;
  (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  bool ok = readResult(fd);
  ::close(fd);
  return ok ? std::chrono::duration<double, std::milli>(Clock::now() - t0).count() : -1;
}

struct Server {
  pid_t pid = -1;
  std::string addr;
  std::string token = "hostile-bench-token";
  std::vector<std::string> tools;
  std::atomic<int> acceptErrors{0}, tooMany{0};
  std::string lastBudgetLine;
  std::vector<std::string> tooManyLines;  // the first few
  std::thread logs;
  std::optional<testsupport::TempDir> root;
};

// Starts the server with the descriptor limit, serving HTTPS with a
// certificate of its own when tls; its log lines are counted.
bool start(const Options& opt, bool tls, Server& s) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return false;
  std::string cfg;
  if (!opt.agent.empty()) {
    s.root.emplace();
    const std::string& root = s.root->path();
    s.root->Write(".quorvane-host-root", "");
    if (std::system(("'" QV_SEED_TRUST "' '" + root + "' >/dev/null").c_str()) != 0) return false;
    s.addr = "127.0.0.1:" + std::to_string(testsupport::FreePort());
    cfg = root + "/agent.json";
    std::string pair;
    if (tls) {
      testsupport::ServerCert("127.0.0.1").Write(root + "/agent.crt", root + "/agent.key");
      pair = R"(,"tlsCert":")" + root + R"(/agent.crt","tlsKey":")" + root + R"(/agent.key")";
    }
    std::ofstream(cfg) << R"({"fqdn":"bench.test","mcp":{"listen":")" << s.addr << R"(","auditTrail":"off")"
                       << pair << "}}";
    s.tools = {"agent.ping", "trust.list"};
  } else {
    s.tools = {"e2e.echo"};
  }
  s.pid = ::fork();
  if (s.pid == 0) {
    rlimit lim{static_cast<rlim_t>(opt.limit), static_cast<rlim_t>(opt.limit)};
    ::setrlimit(RLIMIT_NOFILE, &lim);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    if (!opt.agent.empty()) {
      ::setenv("QUORVANE_HOST_ROOT", s.root->path().c_str(), 1);
      ::setenv("QUORVANE_AGENT_TOKEN", s.token.c_str(), 1);
      ::execl(opt.agent.c_str(), opt.agent.c_str(), "-config", cfg.c_str(), static_cast<char*>(nullptr));
    } else {
      ::execl(opt.server.c_str(), opt.server.c_str(), s.token.c_str(), static_cast<char*>(nullptr));
    }
    _exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  int errFd = err[0];
  s.logs = std::thread([&s, errFd] {
    std::string line;
    char c;
    while (::read(errFd, &c, 1) == 1) {
      if (c != '\n') {
        line += c;
        continue;
      }
      if (line.find("accept error") != std::string::npos) ++s.acceptErrors;
      if (line.find("too many open files") != std::string::npos && s.tooMany++ < 3)
        s.tooManyLines.push_back(line);
      if (line.find("descriptor budget has no more") != std::string::npos) s.lastBudgetLine = line;
      line.clear();
    }
    ::close(errFd);
  });
  if (opt.agent.empty()) {
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    if (line.rfind("listening ", 0) != 0) return false;
    s.addr = line.substr(10);
  }
  ::close(out[0]);
  size_t colon = s.addr.rfind(':');
  target.sin_family = AF_INET;
  target.sin_port = htons(static_cast<uint16_t>(std::stoi(s.addr.substr(colon + 1))));
  ::inet_pton(AF_INET, s.addr.substr(0, colon).c_str(), &target.sin_addr);
  for (int i = 0; i < 200; ++i) {
    int fd = dial();
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

void stopServer(Server& s) {
  ::kill(s.pid, SIGTERM);
  ::waitpid(s.pid, nullptr, 0);
  if (s.logs.joinable()) s.logs.join();
}

// 300 clients, one after another, each leaving after its answer.
void leave(const Server& s, std::atomic<long>& done) {
  std::string req = callRequest(s.token, s.tools[0], false);
  for (int i = 0; i < 300; ++i) {
    int fd = dial();
    if (fd < 0) continue;
    (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    if (readResult(fd)) ++done;
    ::close(fd);
  }
}

// The token holder over TLS: agent.ping on a new connection every 200 ms
// for the given time, each call on a thread of its own; their outcomes.
std::vector<hostiletls::Outcome> pingEvery200ms(const Server& s, int seconds) {
  std::string req = callRequest(s.token, "agent.ping", true);
  std::mutex mu;
  std::vector<hostiletls::Outcome> outcomes;
  std::vector<std::thread> calls;
  auto until = Clock::now() + std::chrono::seconds(seconds);
  for (auto next = Clock::now(); next < until; next += 200ms) {
    std::this_thread::sleep_until(next);
    calls.emplace_back([&] {
      hostiletls::Outcome o = hostiletls::Call(target, req);
      std::lock_guard lock(mu);
      outcomes.push_back(std::move(o));
    });
  }
  for (auto& t : calls) t.join();
  return outcomes;
}

bool run(const Options& opt, const std::string& attack) {
  Server s;
  const bool tls = attack == "tls";
  if (!start(opt, tls, s)) {
    std::fprintf(stderr, "bench: the server did not start\n");
    return false;
  }
  // Warm: calls of each tool, --warm at once a few times, so that every
  // tool worker has served some and holds what it keeps.
  for (int round = 0; round < 4; ++round) {
    std::vector<std::thread> warm;
    for (int i = 0; i < opt.warm; ++i) {
      warm.emplace_back([&s, i, tls] {
        const std::string& tool = s.tools[i % s.tools.size()];
        if (tls) {
          (void)hostiletls::Call(target, callRequest(s.token, tool, true));
        } else {
          (void)call(s.token, tool);
        }
      });
    }
    for (auto& t : warm) t.join();
  }
  std::this_thread::sleep_for(500ms);
  auto [fdsBefore, socketsBefore] = descriptors(s.pid);
  long rssBefore = benchload::MemoryKiB(s.pid, "VmRSS:");

  std::atomic<bool> stop{false};
  std::atomic<long> count{0};
  std::vector<std::thread> clients;
  if (attack == "stall") {
    clients.emplace_back([&] { stall(2000, stop); });
    for (int i = 0; i < 40; ++i) clients.emplace_back([&, i] { flood(i % 2 == 1, stop); });
  } else if (attack == "pipeline" || attack == "refused") {
    std::string req = attack == "pipeline" ? "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"
                                           : "GET /mcp HTTP/1.1\r\nHost: x\r\n\r\n";
    for (int t = 0; t < 4; ++t)
      clients.emplace_back(
          [&, req, t] { pipeline(opt.clients / 4 + (t < opt.clients % 4), req, stop, count); });
  } else if (attack == "leave") {
    clients.emplace_back([&] { leave(s, count); });
  } else if (tls) {
    for (int t = 0; t < 4; ++t) {
      clients.emplace_back(
          [&, t] { hostiletls::Outsiders(target, opt.clients / 4 + (t < opt.clients % 4), stop, count); });
    }
  }
  int fdsPeak = 0, queuePeak = 0;
  long rssPeak = 0;
  std::thread watch([&] {
    while (!stop) {
      fdsPeak = std::max(fdsPeak, descriptors(s.pid).first);
      queuePeak = std::max(queuePeak, acceptQueue(ntohs(target.sin_port)));
      rssPeak = std::max(rssPeak, benchload::MemoryKiB(s.pid, "VmRSS:"));
      std::this_thread::sleep_for(100ms);
    }
  });
  std::vector<double> ms;
  int unanswered = 0;
  std::map<std::string, int> failures;
  if (tls) {
    std::this_thread::sleep_for(1s);  // the attack is under way
    for (const auto& o : pingEvery200ms(s, opt.seconds)) {
      if (o.ms < 0) {
        ++unanswered;
        ++failures[o.failure];
      } else {
        ms.push_back(o.ms);
      }
    }
    stop = true;
  } else if (attack != "leave") {
    std::this_thread::sleep_for(1s);  // the attack is under way
    auto until = Clock::now() + std::chrono::seconds(opt.seconds);
    for (size_t i = 0; Clock::now() < until; ++i) {
      double t = call(s.token, s.tools[i % s.tools.size()]);
      if (t < 0) {
        ++unanswered;
      } else {
        ms.push_back(t);
      }
      std::this_thread::sleep_for(500ms);
    }
    stop = true;
  } else {
    clients.back().join();
    clients.pop_back();
    stop = true;
  }
  for (auto& t : clients) t.join();
  watch.join();
  std::this_thread::sleep_for(2s);
  auto [fdsAfter, socketsAfter] = descriptors(s.pid);
  long rssAfter = benchload::MemoryKiB(s.pid, "VmRSS:");

  std::sort(ms.begin(), ms.end());
  long slow = std::count_if(ms.begin(), ms.end(), [](double t) { return t > 1000; });
  std::printf("%s:", attack.c_str());
  if (attack == "pipeline" || attack == "refused" || tls)
    std::printf(" %d clients, %ld reopened;", opt.clients, count.load());
  if (attack == "leave") std::printf(" %ld of 300 clients answered;", count.load());
  if (attack != "leave") {
    std::printf(" token holder %zu of %zu calls answered, %ld over 1 s, median %.0f ms, slowest %.0f ms;",
                ms.size(), ms.size() + unanswered, slow, ms.empty() ? 0.0 : ms[ms.size() / 2],
                ms.empty() ? 0.0 : ms.back());
  }
  if (tls) {
    long within5 = std::count_if(ms.begin(), ms.end(), [](double t) { return t <= 5000; });
    std::printf(" %ld answered within 5 s;", within5);
    for (const auto& [why, n] : failures) std::printf(" %d %s;", n, why.c_str());
  }
  std::printf(" accept queue at most %d;", queuePeak);
  std::printf(" descriptors %d before, %d at most, %d 2 s after (sockets %d before, %d after);", fdsBefore,
              fdsPeak, fdsAfter, socketsBefore, socketsAfter);
  std::printf(" RSS %.1f / %.1f / %.1f MiB;", rssBefore / 1024.0, rssPeak / 1024.0, rssAfter / 1024.0);
  stopServer(s);
  std::printf(" log: %d failed-accept lines, %d \"too many open files\"\n", s.acceptErrors.load(),
              s.tooMany.load());
  if (!s.lastBudgetLine.empty()) std::printf("  %s\n", s.lastBudgetLine.c_str());
  for (const auto& line : s.tooManyLines) std::printf("  %s\n", line.c_str());
  std::fflush(stdout);
  return unanswered == 0 && s.tooMany == 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--attack") {
      opt.attack = v;
    } else if (k == "--clients") {
      opt.clients = std::stoi(v);
    } else if (k == "--seconds") {
      opt.seconds = std::stoi(v);
    } else if (k == "--limit") {
      opt.limit = std::stoi(v);
    } else if (k == "--warm") {
      opt.warm = std::stoi(v);
    } else if (k == "--server") {
      opt.server = v;
    } else if (k == "--agent") {
      opt.agent = v;
    } else {
      std::fprintf(stderr, "unknown option %s\n", k.c_str());
      return 2;
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  // The clients need a descriptor each.
  rlimit mine{65536, 65536};
  ::setrlimit(RLIMIT_NOFILE, &mine);
  if (opt.attack == "tls" && opt.agent.empty()) {
    std::fprintf(stderr, "--attack tls needs --agent\n");
    return 2;
  }
  std::printf("server: %s, limit %d descriptors, %d s of attack each\n",
              opt.agent.empty() ? opt.server.c_str() : opt.agent.c_str(), opt.limit, opt.seconds);
  std::vector<std::string> attacks = {opt.attack};
  if (opt.attack == "all") attacks = {"stall", "pipeline", "refused", "leave"};
  bool good = true;
  for (const auto& a : attacks) good = run(opt, a) && good;
  return good ? 0 : 1;
}
