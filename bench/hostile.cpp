// Hostile clients against the tool server (not a test; run it by hand):
//
//   build/bench/bench_hostile [--stalled 2000] [--floods 40] [--seconds 15]
//                             [--server build/tests/e2e/serve_fixture]
//
// It starts the server with a limit of 1,024 descriptors and, for the given
// time, keeps open that many stalled connections without a token (half send
// nothing, half the start of a header that never ends; each one the server
// closes is opened again) while that many threads flood headers (endless
// small fields on some connections, fields of 8 KiB on the others, opening
// a new connection whenever one is refused). Meanwhile a token holder sends
// a tools/call on a new connection every half second. It prints the token
// holder's slowest answer and any call that went unanswered, the server's
// peak resident memory during the attack, and its resident memory ten
// seconds after the clients left.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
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

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Options {
  int stalled = 2000;
  int floods = 40;
  int seconds = 15;
  std::string server = QV_SERVE_FIXTURE;
};

sockaddr_in target;

int dial() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

long memoryKiB(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field) + 1);
  }
  return -1;
}

// Keeps n connections open that never finish a request; reopens the ones
// the server closes.
void stall(int n, const std::atomic<bool>& stop, std::atomic<long>& reopened) {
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
      ++reopened;
    }
  }
  for (auto& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }
}

// Sends header fields until the server refuses or closes, then again on a
// new connection.
void flood(bool big, const std::atomic<bool>& stop, std::atomic<long>& refused) {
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
    ++refused;
    ::close(fd);
  }
}

// One tools/call on a new connection; how long its answer took, or -1.
double call(const std::string& token) {
  std::string body =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"e2e.echo","arguments":{}}})";
  std::string req = "POST /mcp/message HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
                    "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
  auto t0 = Clock::now();
  int fd = dial();
  if (fd < 0) return -1;
  (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[4096];
  pollfd p{fd, POLLIN, 0};
  while (got.find("\"result\"") == std::string::npos && ::poll(&p, 1, 10000) > 0) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (got.rfind("HTTP/1.1 200", 0) != 0 || got.find("\"result\"") == std::string::npos) {
    std::fprintf(stderr, "bench: unanswered after %.0f ms: %.80s\n",
                 std::chrono::duration<double, std::milli>(Clock::now() - t0).count(), got.c_str());
    return -1;
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--stalled")
      opt.stalled = std::stoi(v);
    else if (k == "--floods")
      opt.floods = std::stoi(v);
    else if (k == "--seconds")
      opt.seconds = std::stoi(v);
    else if (k == "--server")
      opt.server = v;
  }
  ::signal(SIGPIPE, SIG_IGN);
  // The clients need a descriptor each; the server gets 1,024.
  rlimit mine{65536, 65536};
  ::setrlimit(RLIMIT_NOFILE, &mine);

  const std::string token = "hostile-bench-token";
  int out[2];
  if (::pipe(out) != 0) return 1;
  pid_t pid = ::fork();
  if (pid == 0) {
    rlimit lim{1024, 1024};
    ::setrlimit(RLIMIT_NOFILE, &lim);
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::setenv("QV_E2E_QUIET", "1", 1);
    ::execl(opt.server.c_str(), opt.server.c_str(), token.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(out[1]);
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  if (line.rfind("listening ", 0) != 0) {
    std::fprintf(stderr, "bench: the server did not start\n");
    return 1;
  }
  std::string addr = line.substr(10);
  size_t colon = addr.rfind(':');
  target.sin_family = AF_INET;
  target.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  ::inet_pton(AF_INET, addr.substr(0, colon).c_str(), &target.sin_addr);
  long idleKiB = memoryKiB(pid, "VmRSS:");

  std::atomic<bool> stop{false};
  std::atomic<long> reopened{0}, refused{0};
  std::vector<std::thread> clients;
  clients.emplace_back([&] { stall(opt.stalled, stop, reopened); });
  for (int i = 0; i < opt.floods; ++i) clients.emplace_back([&, i] { flood(i % 2 == 1, stop, refused); });

  long peakKiB = 0;
  std::thread watch([&] {
    while (!stop) {
      peakKiB = std::max(peakKiB, memoryKiB(pid, "VmRSS:"));
      std::this_thread::sleep_for(100ms);
    }
  });
  std::this_thread::sleep_for(1s);  // the attack is under way
  double slowest = 0;
  int calls = 0, unanswered = 0;
  auto until = Clock::now() + std::chrono::seconds(opt.seconds);
  while (Clock::now() < until) {
    double ms = call(token);
    ++calls;
    if (ms < 0) {
      ++unanswered;
    } else {
      slowest = std::max(slowest, ms);
    }
    std::this_thread::sleep_for(500ms);
  }
  stop = true;
  for (auto& t : clients) t.join();
  watch.join();
  std::this_thread::sleep_for(10s);
  long afterKiB = memoryKiB(pid, "VmRSS:");
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);

  std::printf(
      "server limit 1024 descriptors; %d stalled connections (%ld reopened after the server closed them), "
      "%d header floods (%ld connections refused or closed), %d s\n",
      opt.stalled, reopened.load(), opt.floods, refused.load(), opt.seconds);
  std::printf("token holder: %d calls, %d unanswered, slowest %.0f ms\n", calls, unanswered, slowest);
  std::printf("server RSS: idle %.1f MiB, peak %.1f MiB, 10 s after the clients left %.1f MiB\n",
              idleKiB / 1024.0, peakKiB / 1024.0, afterKiB / 1024.0);
  return unanswered == 0 ? 0 : 1;
}
