// The ACME endpoint and the tool server in one process limited to 1,024
// descriptors, as the agent runs them: one ACME account has 1,000
// challenges validated whose hosts accept and never answer, while the token
// holder calls a tool on its one connection. Every call is answered within
// a second, nothing logs "too many open files", every validation ends
// invalid, and the process is back to the descriptors it held idle.
//
// The server side runs in a child forked before any thread exists, with
// the limit set there; the test (the clients and the silent hosts) stays
// in this process with descriptors to spare, and asks the child for the
// descriptors it holds.
#include <poll.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "acme/server/listen/listen.h"
#include "acme/server/testing/client.h"
#include "internal/base/log.h"
#include "internal/fsutil/fd.h"
#include "testsupport/descriptors.h"
#include "testsupport/http.h"
#include "testsupport/mcpserver.h"
#include "testsupport/tempdir.h"

namespace {

using namespace std::chrono_literals;
namespace acmetest = acmeserver::testing;

constexpr const char* kBase = "https://acme.lan/acme";
// How long a silent validation holds its slot. One account may have 8
// running and 100 waiting, so posting must outrun 8 a validation time for
// a challenge to be refused: 16 a second here, which a build with the
// address sanitizer on a loaded machine still posts (at 100 ms it had to
// post 80 a second, and one such run was never refused).
constexpr auto kValidationTime = 500ms;

// The server side, in the forked child: the tool server and the ACME
// endpoint on listeners of the HTTP core, the endpoint's fetches dialling
// the silent hosts. Writes "<tool server> <endpoint>" to out, then serves
// until ctl reaches its end, answering each byte read there with the
// descriptors it holds, on a line.
[[noreturn]] void serve(int out, int ctl, const std::string& silent, const std::string& logPath) {
  rlimit lim{1024, 1024};
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(2);
  fsutil::Fd log(::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  ::dup2(log.get(), 2);
  testsupport::TestServer tools;
  acmeserver::Options o;
  o.BaseURL = kBase;
  o.Issuer = std::make_shared<acmetest::RefusingIssuer>();
  o.HTTP01Only = true;
  o.ValidationTime = kValidationTime;
  o.HTTPGet = [silent](const acmeserver::Task& t, std::string host, std::string token, acmeserver::Fetched done) {
    acmeserver::HTTPGetVia(t, silent, std::move(host), std::move(token), std::move(done));
  };
  o.Logf = [](std::string_view line) { base::Log(line); };
  auto srv = acmeserver::Server::New(std::move(o));
  if (!srv) _exit(3);
  // The limits the agent serves its endpoint with.
  mcphttp::Limits limits;
  limits.header = 10s;
  limits.request = 30s;
  limits.write = 60s;
  auto acme = acmeserver::Listening::Bind("127.0.0.1:0", limits);
  if (!acme || tools.addr().empty()) _exit(4);
  (*acme)->Serve(std::shared_ptr<acmeserver::Server>(std::move(*srv)));
  std::string line = tools.addr() + " " + (*acme)->Addr() + "\n";
  if (::write(out, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(5);
  char c;
  while (::read(ctl, &c, 1) > 0) {
    std::string held;
    for (const auto& d : testsupport::DescribeDescriptors()) held += d + ",";
    held += "\n";
    if (::write(out, held.data(), held.size()) != static_cast<ssize_t>(held.size())) _exit(6);
  }
  _exit(0);
}

// Hosts that accept every connection and never answer; a connection is
// closed once its client has closed it.
class Silent {
 public:
  Silent() {
    fd_ = fsutil::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd_.get(), 4096);
    socklen_t len = sizeof sa;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&sa), &len);
    addr_ = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  }
  ~Silent() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  const std::string& addr() const { return addr_; }
  int fd() const { return fd_.get(); }
  void Start() {
    thread_ = std::thread([this] { run(); });
  }
  size_t Accepted() const { return accepted_; }

 private:
  void run() {
    std::vector<fsutil::Fd> held;
    while (!stop_) {
      std::vector<pollfd> ps{{fd_.get(), POLLIN, 0}};
      for (const auto& h : held) ps.push_back({h.get(), POLLIN, 0});
      if (::poll(ps.data(), ps.size(), 20) <= 0) continue;
      std::vector<fsutil::Fd> keep;
      for (size_t i = 1; i < ps.size(); ++i) {
        char buf[2048];
        if ((ps[i].revents & (POLLIN | POLLHUP | POLLERR)) && ::recv(ps[i].fd, buf, sizeof buf, 0) <= 0) continue;
        keep.push_back(std::move(held[i - 1]));
      }
      held = std::move(keep);
      if (ps[0].revents & POLLIN) {
        fsutil::Fd c(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (c) {
          ++accepted_;
          held.push_back(std::move(c));
        }
      }
    }
  }

  fsutil::Fd fd_;
  std::string addr_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> accepted_{0};
  std::thread thread_;
};

// The descriptors the server side holds, each as "<number> <kind>", asked
// of it over ctl and answered on from.
std::vector<std::string> heldByServer(int ctl, int from) {
  // A send, not a write: a server side that is gone is no SIGPIPE here.
  if (::send(ctl, "?", 1, MSG_NOSIGNAL) != 1) return {};
  std::vector<std::string> out;
  std::string item;
  char c;
  while (::read(from, &c, 1) == 1 && c != '\n') {
    if (c != ',') {
      item += c;
      continue;
    }
    out.push_back(item);
    item.clear();
  }
  return out;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The token holder: one connection, one session, test.echo called on it.
class Holder {
 public:
  explicit Holder(const std::string& addr) : c_(addr) {
    auto r = c_.Do("POST", "/mcp", headers(),
                   R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})");
    session_ = r.Header("Mcp-Session-Id");
  }
  bool ready() const { return !session_.empty(); }
  // One call; how long its answer took, or nothing when it failed.
  std::optional<std::chrono::milliseconds> Call(int id) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = c_.Do("POST", "/mcp", headers(),
                   R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                       R"(,"method":"tools/call","params":{"name":"test.echo","arguments":{"n":)" +
                       std::to_string(id) + "}}}");
    if (r.status != 200 || r.body.find("\"result\"") == std::string::npos) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  }

 private:
  testsupport::Headers headers() const {
    testsupport::Headers h{{"Authorization", std::string("Bearer ") + testsupport::TestServer::kToken},
                           {"Content-Type", "application/json"},
                           {"Accept", "application/json, text/event-stream"}};
    if (!session_.empty()) {
      h.emplace_back("Mcp-Session-Id", session_);
      h.emplace_back("MCP-Protocol-Version", "2025-06-18");
    }
    return h;
  }
  testsupport::Client c_;
  std::string session_;
};

struct Challenge {
  std::string url;
  bool started = false;
};

TEST(ACMEDescriptors, AThousandSilentValidationsLeaveTheTokenHolderServed) {
  testsupport::TempDir dir;
  const std::string logPath = dir.Sub("server.log");
  Silent silent;
  int out[2], ctl[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ctl), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(out[0]);
    ::close(ctl[1]);
    ::close(silent.fd());
    serve(out[1], ctl[0], silent.addr(), logPath);
  }
  ::close(out[1]);
  ::close(ctl[0]);
  struct Reap {
    pid_t pid;
    int ctl, from;
    ~Reap() {
      ::close(ctl);  // the child serves until this
      ::close(from);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  } reap{pid, ctl[1], out[0]};
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ASSERT_NE(line.find(' '), std::string::npos) << "the server side did not start: " << slurp(logPath);
  const std::string toolAddr = line.substr(0, line.find(' '));
  const std::string acmeAddr = line.substr(line.find(' ') + 1);
  silent.Start();

  Holder holder(toolAddr);
  ASSERT_TRUE(holder.ready()) << slurp(logPath);
  acmetest::Driver d(acmetest::OverHTTP(acmeAddr), kBase);
  acmetest::Account a;
  a.key = acmetest::NewKey("P-256");
  a.kid = d.Register(a.key);
  ASSERT_FALSE(a.kid.empty());
  auto as = [&](acmetest::Driver& via, const std::string& url, const std::string& payload) {
    return via.Post(a.key, std::string_view(url).substr(std::string_view(kBase).size()), payload, a.kid);
  };
  ASSERT_TRUE(holder.Call(1).has_value());
  // One validation first: the endpoint's first fetch sets up what every
  // later one shares (the resolver's own event loop).
  {
    auto w = d.Post(a.key, "/new-order", R"({"identifiers":[{"type":"dns","value":"warm.lan"}]})", a.kid);
    ASSERT_EQ(w.status, 201) << w.body;
    auto az = acmetest::Read<acmetest::AuthzView>(as(d, acmetest::Read<acmetest::OrderView>(w).authorizations.at(0), ""));
    std::string url = az.challenges.at(0).url;
    ASSERT_EQ(as(d, url, "{}").status, 200);
    std::string status;
    for (auto until = std::chrono::steady_clock::now() + 1min;
         status != "invalid" && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(20ms);
      status = acmetest::Read<acmetest::ChallengeView>(as(d, url, "")).status;
    }
    ASSERT_EQ(status, "invalid");
  }
  const std::vector<std::string> idle = heldByServer(ctl[1], out[0]);
  ASSERT_FALSE(idle.empty());

  // Ten orders of a hundred names, an http-01 challenge each.
  std::vector<Challenge> chals;
  for (int o = 0; o < 10; ++o) {
    std::string ids;
    for (int i = 0; i < 100; ++i) {
      ids += std::string(ids.empty() ? "" : ",") + R"({"type":"dns","value":"h)" + std::to_string(o * 100 + i) +
             R"(.lan"})";
    }
    auto w = d.Post(a.key, "/new-order", R"({"identifiers":[)" + ids + "]}", a.kid);
    ASSERT_EQ(w.status, 201) << w.body;
    for (const auto& authz : acmetest::Read<acmetest::OrderView>(w).authorizations) {
      auto az = acmetest::Read<acmetest::AuthzView>(as(d, authz, ""));
      ASSERT_EQ(az.challenges.size(), 1u);
      chals.push_back({az.challenges[0].url});
    }
  }
  ASSERT_EQ(chals.size(), 1000u);

  // The token holder calls all along.
  std::atomic<bool> attacking{true};
  std::vector<std::string> slow;
  std::thread calls([&] {
    for (int id = 2; attacking; ++id) {
      auto took = holder.Call(id);
      if (!took || *took >= 1s) {
        slow.push_back("call " + std::to_string(id) + ": " +
                       (took ? std::to_string(took->count()) + " ms" : std::string("no answer")));
      }
      std::this_thread::sleep_for(20ms);
    }
  });

  // Every challenge posted, as a client would: one refused is posted again
  // after the wait its answer names, until every validation has started.
  size_t refusals = 0;
  std::string oddAnswer;
  for (auto until = std::chrono::steady_clock::now() + 5min; std::chrono::steady_clock::now() < until;) {
    int retryAfter = 0;
    bool left = false;
    for (Challenge& ch : chals) {
      if (ch.started) continue;
      auto w = as(d, ch.url, "{}");
      if (w.status == 200) {
        ch.started = true;
        continue;
      }
      left = true;
      ++refusals;
      if (w.status != 429 || acmetest::Read<acmeserver::problem>(w).type != "urn:ietf:params:acme:error:rateLimited")
        oddAnswer = std::to_string(w.status) + " " + w.body;
      retryAfter = std::atoi(std::string(w.Get("Retry-After")).c_str());
      // The rest would be refused the same way.
      break;
    }
    if (!left) break;
    ASSERT_GT(retryAfter, 0);
    std::this_thread::sleep_for(std::chrono::seconds(retryAfter));
  }
  EXPECT_EQ(oddAnswer, "");
  EXPECT_GT(refusals, 0u);
  for (const Challenge& ch : chals) ASSERT_TRUE(ch.started) << ch.url;

  // Every validation ends invalid: none answered.
  for (const Challenge& ch : chals) {
    acmetest::ChallengeView got;
    for (auto until = std::chrono::steady_clock::now() + 2min; std::chrono::steady_clock::now() < until;) {
      got = acmetest::Read<acmetest::ChallengeView>(as(d, ch.url, ""));
      if (got.status != "processing") break;
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(got.status, "invalid") << ch.url;
  }
  attacking = false;
  calls.join();
  EXPECT_TRUE(slow.empty()) << testing::PrintToString(slow);
  EXPECT_EQ(silent.Accepted(), 1001u);

  // Back to the descriptors held idle.
  std::vector<std::string> now = heldByServer(ctl[1], out[0]);
  for (auto until = std::chrono::steady_clock::now() + 30s;
       now.size() != idle.size() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
    now = heldByServer(ctl[1], out[0]);
  }
  std::string added;
  for (const auto& fd : now) {
    if (std::find(idle.begin(), idle.end(), fd) == idle.end()) added += " [" + fd + "]";
  }
  EXPECT_EQ(now.size(), idle.size()) << "opened since idle:" << added;
  std::string log = slurp(logPath);
  EXPECT_EQ(log.find("too many open files"), std::string::npos) << log.substr(0, 4000);
  EXPECT_EQ(log.find("Too many open files"), std::string::npos) << log.substr(0, 4000);
}

}  // namespace
