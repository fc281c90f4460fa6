#include "bench/loadclient.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sched.h>
#include <sstream>
#include <string_view>
#include <thread>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>

namespace benchload {

std::vector<int> ParseCPUs(const std::string& list) {
  std::vector<int> out;
  std::stringstream ss(list);
  for (std::string part; std::getline(ss, part, ',');) {
    size_t dash = part.find('-');
    if (dash == std::string::npos) {
      out.push_back(std::stoi(part));
    } else {
      for (int i = std::stoi(part.substr(0, dash)); i <= std::stoi(part.substr(dash + 1)); ++i)
        out.push_back(i);
    }
  }
  return out;
}

void Pin(const std::string& list) {
  if (list.empty()) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : ParseCPUs(list)) CPU_SET(c, &set);
  sched_setaffinity(0, sizeof set, &set);
}

long MemoryKiB(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field) + 1);
  }
  return -1;
}

Conn::Conn(const std::string& addr) {
  size_t colon = addr.rfind(':');
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  ::inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
  int one = 1;
  if (fd_ >= 0) ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

Conn::~Conn() {
  if (fd_ >= 0) ::close(fd_);
}

std::string Header(const std::string& headers, const std::string& name) {
  auto lower = [](std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  const std::string h = lower(headers);
  const std::string want = "\r\n" + lower(name) + ":";
  size_t at = h.find(want);
  if (at == std::string::npos) return "";
  size_t from = at + want.size();
  size_t end = headers.find("\r\n", from);
  std::string v = headers.substr(from, end == std::string::npos ? std::string::npos : end - from);
  v.erase(0, v.find_first_not_of(' '));
  while (!v.empty() && v.back() == ' ') v.pop_back();
  return v;
}

bool Conn::Send(const std::string& request) {
  return ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
}

bool Conn::RoundTrip(const std::string& request, int& status, std::string& headers, std::string& body) {
  if (!Send(request)) return false;
  while (!Take(status, headers, body)) {
    if (fill(0) <= 0) return false;
  }
  return true;
}

ssize_t Conn::ReadReady() {
  ssize_t n = fill(MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
  return n == 0 ? -1 : n;
}

bool Conn::Take(int& status, std::string& headers, std::string& body) {
  const size_t end = std::string_view(buf_.data(), have_).find("\r\n\r\n");
  if (end == std::string_view::npos) return false;
  headers.assign(buf_.data(), end);
  std::string cl = Header(headers, "Content-Length");
  const size_t len = cl.empty() ? 0 : std::strtoul(cl.c_str(), nullptr, 10);
  if (have_ < end + 4 + len) return false;
  status = headers.size() > 9 ? std::atoi(headers.c_str() + 9) : 0;
  body.assign(buf_.data() + end + 4, len);
  have_ -= end + 4 + len;
  std::memmove(buf_.data(), buf_.data() + end + 4 + len, have_);
  return true;
}

// Reads straight into the buffer, at least 64 KiB at a time, so that an
// answer of tens of kilobytes takes a read or two rather than one for
// every 16 KiB.
ssize_t Conn::fill(int flags) {
  constexpr size_t kRead = 64 * 1024;
  if (buf_.size() - have_ < kRead) buf_.resize(have_ + 2 * kRead);
  ssize_t n = ::recv(fd_, buf_.data() + have_, buf_.size() - have_, flags);
  if (n > 0) have_ += static_cast<size_t>(n);
  return n;
}

namespace {

std::string request(const std::string& method, const std::string& token, const std::string& session,
                    const std::string& body) {
  std::string r = method + " /mcp HTTP/1.1\r\nHost: bench\r\nAuthorization: Bearer " + token +
                  "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\n";
  if (!session.empty()) r += "Mcp-Session-Id: " + session + "\r\nMCP-Protocol-Version: 2025-06-18\r\n";
  r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return r;
}

// A search whose cost does not grow with how often the needle's first
// byte occurs: a JSON answer is mostly quotes, and the plain string search
// stops at each of them, which made the client, not the server, the bound
// on answers of tens of kilobytes.
bool contains(const std::string& hay, std::string_view needle) {
  return ::memmem(hay.data(), hay.size(), needle.data(), needle.size()) != nullptr;
}

void failed(Result& out, int status, const std::string& body) {
  ++out.errors;
  if (out.firstError.empty()) out.firstError = std::to_string(status) + " " + body.substr(0, 300);
}

// One connection of a client thread: its session and the call it repeats.
struct Caller {
  explicit Caller(const std::string& addr) : conn(addr) {}
  Conn conn;
  std::string session;
  std::string call;
  Clock::time_point sent;
  bool open = false;  // a call is on its way
};

// Opens a connection and a session; false (with the fault in out) when
// either fails.
bool begin(Caller& c, const std::string& token, const std::string& tool, Result& out) {
  if (!c.conn.ok()) {
    failed(out, 0, "no connection");
    return false;
  }
  int status = 0;
  std::string headers, body;
  std::string init = request(
      "POST", token, "",
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
      R"("capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})");
  if (!c.conn.RoundTrip(init, status, headers, body) || status != 200) {
    failed(out, status, body);
    return false;
  }
  c.session = Header(headers, "Mcp-Session-Id");
  c.call = request(
      "POST", token, c.session,
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + tool + R"(","arguments":{}}})");
  return true;
}

bool sendCall(Caller& c, Result& out) {
  c.sent = Clock::now();
  c.open = c.conn.Send(c.call);
  if (!c.open) failed(out, 0, "the connection closed");
  return c.open;
}

}  // namespace

bool ParseWait(const std::string& s, Wait& w) {
  if (s == "sleep") {
    w = Wait::kSleep;
  } else if (s == "poll") {
    w = Wait::kPoll;
  } else {
    return false;
  }
  return true;
}

void Worker(const std::string& addr, const std::string& token, const std::string& tool, int n,
            Clock::time_point until, Wait wait, Result& out) {
  std::vector<std::unique_ptr<Caller>> callers;
  for (int i = 0; i < n; ++i) callers.push_back(std::make_unique<Caller>(addr));
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  out.micros.reserve(1 << 20);
  int open = 0;
  for (auto& c : callers) {
    if (!begin(*c, token, tool, out)) continue;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = c.get();
    ::epoll_ctl(ep, EPOLL_CTL_ADD, c->conn.fd(), &ev);
    if (sendCall(*c, out)) ++open;
  }
  // Each answer that arrives is counted and its connection's next call
  // sent at once; after the deadline the calls on their way are waited
  // for and none is sent.
  int status = 0;
  std::string headers, body;
  epoll_event ready[64];
  // A server that stops answering fails its calls on their way ten
  // seconds after the deadline rather than holding the run for good.
  const auto giveUp = until + std::chrono::seconds(10);
  while (open > 0) {
    const int k = ::epoll_wait(ep, ready, 64, wait == Wait::kPoll ? 0 : 1000);
    if (Clock::now() >= giveUp) {
      for (auto& c : callers) {
        if (!c->open) continue;
        failed(out, 0, "no answer ten seconds after the run's end");
        c->session.clear();  // its end would wait behind the lost answer
      }
      break;
    }
    for (int i = 0; i < k; ++i) {
      auto& c = *static_cast<Caller*>(ready[i].data.ptr);
      if (!c.open) continue;
      if (c.conn.ReadReady() < 0) {
        failed(out, 0, "the connection closed");
        c.open = false;
        --open;
        continue;
      }
      if (!c.conn.Take(status, headers, body)) continue;
      const auto now = Clock::now();
      ++out.requests;
      out.micros.push_back(
          static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(now - c.sent).count()));
      if (status != 200 || !contains(body, "\"result\"") || contains(body, "\"isError\":true")) {
        failed(out, status, body);
      }
      if (now >= until || !sendCall(c, out)) {
        c.open = false;
        --open;
      }
    }
  }
  ::close(ep);
  // Ends the sessions, as a client that is done does, so that runs after
  // this one never meet the server's cap on sessions.
  for (auto& c : callers) {
    if (!c->session.empty())
      c->conn.RoundTrip(request("DELETE", token, c->session, ""), status, headers, body);
  }
}

Result Run(const std::string& addr, const std::string& token, const std::string& tool, int n,
           std::chrono::seconds length, double& seconds, Wait wait) {
  // As many threads as the client may use processors, each with its share
  // of the connections on an event loop of its own: a thread for every
  // connection, each asleep until its answer came, made every answer wake
  // a thread, a cost the server's send paid as well.
  cpu_set_t set;
  CPU_ZERO(&set);
  int cpus = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  const int threads = std::max(1, std::min(n, cpus));
  std::vector<Result> results(static_cast<size_t>(threads));
  std::vector<std::thread> running;
  auto start = Clock::now();
  auto until = start + length;
  for (int i = 0; i < threads; ++i) {
    const int mine = n / threads + (i < n % threads ? 1 : 0);
    running.emplace_back(Worker, addr, token, tool, mine, until, wait,
                         std::ref(results[static_cast<size_t>(i)]));
  }
  for (auto& t : running) t.join();
  seconds = std::chrono::duration<double>(Clock::now() - start).count();
  Result all;
  for (auto& r : results) {
    all.requests += r.requests;
    all.errors += r.errors;
    if (all.firstError.empty()) all.firstError = r.firstError;
    all.micros.insert(all.micros.end(), r.micros.begin(), r.micros.end());
  }
  std::sort(all.micros.begin(), all.micros.end());
  return all;
}

double Percentile(const Result& r, double p) {
  if (r.micros.empty()) return 0.0;
  return r.micros[std::min(r.micros.size() - 1, static_cast<size_t>(p * r.micros.size()))] / 1000.0;
}

}  // namespace benchload
