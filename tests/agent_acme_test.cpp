// The ACME endpoint in the running agent: a SIGTERM that comes while
// validations wait for their answers and an issue waits for the authority's
// lock ends the agent at once, with status 0.
//
// The endpoint's own http-01 fetch dials port 80 of the order's names. The
// test runs in a network and a mount namespace of its own (the agent, its
// child, shares them): there port 80 of 127.0.0.1 is the test's to answer
// on, and the order's names lead there through a hosts file bound over
// /etc/hosts, with nothing of the machine's touched.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <poll.h>
#include <sched.h>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "acme/jose/base64url.h"
#include "acme/server/testing/client.h"
#include "internal/fsutil/fd.h"
#include "pki/authority.h"
#include "pki/lock.h"
#include "tests/agentproc.h"
#include "testsupport/fakeroot.h"
#include "testsupport/peer.h"
#include "testsupport/pki.h"

namespace {

using namespace std::chrono_literals;
namespace acmetest = acmeserver::testing;

// Moves this thread, and what it starts from now on, into a network and a
// mount namespace of its own with the loopback interface up and hosts bound
// over /etc/hosts; why it could not, else "".
std::string isolate(const std::string& hosts) {
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
  // Private first, so the bind below never reaches the machine's mounts.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("mount --make-rprivate /: ") + std::strerror(errno);
  if (::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
    return std::string("mount --bind over /etc/hosts: ") + std::strerror(errno);
  fsutil::Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (!s || ::ioctl(s.get(), SIOCGIFFLAGS, &ifr) != 0) return std::string("lo: ") + std::strerror(errno);
  ifr.ifr_flags |= IFF_UP;
  if (::ioctl(s.get(), SIOCSIFFLAGS, &ifr) != 0) return std::string("lo up: ") + std::strerror(errno);
  return "";
}

// http-01 on 127.0.0.1:80: a token the test has an answer for is answered;
// any other is held, its connection open and unanswered, until the
// responder goes.
class Responder {
 public:
  Responder() {
    fd_ = fsutil::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(80);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_.get(), 64) != 0) {
      error_ = std::strerror(errno);
      return;
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~Responder() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  const std::string& error() const { return error_; }

  void Answer(const std::string& token, const std::string& body) {
    std::lock_guard lock(mu_);
    answers_[token] = body;
  }
  // Waits (at most a minute) until n requests are held unanswered.
  bool Holding(size_t n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 1min, [&] { return held_.size() >= n; });
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      fsutil::Fd c(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!c) continue;
      // One request line and header, read whole (the fetch sends them at once).
      std::string got;
      char buf[2048];
      while (got.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c.get(), buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      const std::string prefix = "GET /.well-known/acme-challenge/";
      std::string token = got.starts_with(prefix)
                              ? got.substr(prefix.size(), got.find(' ', prefix.size()) - prefix.size())
                              : "";
      std::lock_guard lock(mu_);
      if (auto it = answers_.find(token); it != answers_.end()) {
        std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(it->second.size()) +
                            "\r\nConnection: close\r\n\r\n" + it->second;
        ::send(c.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
      } else {
        held_.push_back(std::move(c));
        changed_.notify_all();
      }
    }
  }

  fsutil::Fd fd_;
  std::string error_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, std::string> answers_;
  std::vector<fsutil::Fd> held_;
  std::thread thread_;
};

constexpr const char* kBase = "https://acme.lan/acme";

// An ACME client of the endpoint's listener, its account made.
struct Client {
  explicit Client(const std::string& addr) : d(acmetest::OverHTTP(addr), kBase) {
    account.key = acmetest::NewKey("P-256");
    account.kid = d.Register(account.key);
  }
  // A POST as the account to a URL the server handed out.
  acmeserver::HTTPResponse As(const std::string& url, const std::string& payload) {
    std::string_view path = url;
    if (path.starts_with(kBase)) path.remove_prefix(std::string_view(kBase).size());
    return d.Post(account.key, path, payload, account.kid);
  }
  acmetest::OrderView Order(const std::vector<std::string>& names, std::string* url) {
    std::string ids;
    for (const auto& n : names)
      ids += (ids.empty() ? "" : ",") + std::string(R"({"type":"dns","value":")") + n + "\"}";
    auto w = d.Post(account.key, "/new-order", R"({"identifiers":[)" + ids + "]}", account.kid);
    EXPECT_EQ(w.status, 201) << w.body;
    *url = std::string(w.Get("Location"));
    return acmetest::Read<acmetest::OrderView>(w);
  }
  // The http-01 challenge of an authorization.
  acmetest::ChallengeView HTTP01(const std::string& authz) {
    for (const auto& c : acmetest::Read<acmetest::AuthzView>(As(authz, "")).challenges) {
      if (c.type == "http-01") return c;
    }
    ADD_FAILURE() << "no http-01 challenge at " << authz;
    return {};
  }
  // Reads the order until its status is want (at most a minute).
  bool Reaches(const std::string& order, const std::string& want) {
    for (auto until = std::chrono::steady_clock::now() + 1min; std::chrono::steady_clock::now() < until;) {
      if (acmetest::Read<acmetest::OrderView>(As(order, "")).status == want) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  acmetest::Driver d;
  acmetest::Account account;
};

TEST(AgentACME, SIGTERMWithValidationsAndAnIssueInFlightExitsZero) {
  testsupport::FakeRoot root;
  const std::vector<std::string> slow = {"slow1.internal", "slow2.internal", "slow3.internal"};
  std::string hosts = "127.0.0.1 localhost ok.internal";
  for (const auto& n : slow) hosts += " " + n;
  root.Write("hosts", hosts + "\n");
  if (std::string why = isolate(root.Sub("hosts")); !why.empty())
    GTEST_SKIP() << "no namespaces of the test's own here: " << why;
  Responder port80;
  ASSERT_EQ(port80.error(), "") << "port 80 in the test's namespace";

  const std::string authority = root.Sub("var/db/quorvane/pki/authority");
  auto created = pki::Create(authority, "agent", {}, base::Time::Now());
  ASSERT_TRUE(created.ok()) << created.error().Text();
  const std::string listen = "127.0.0.1:" + std::to_string(testsupport::FreePort());
  agenttest::Agent agent(
      root.path(), R"({"acme":{"endpoint":{"listen":")" + listen + R"(","baseUrl":")" + kBase + R"("}}})");
  ASSERT_TRUE(agent.listening()) << agent.Log();
  ASSERT_NE(agent.Log().find("host: certificates: the ACME endpoint is served on " + listen),
            std::string::npos)
      << agent.Log();

  Client c(listen);
  ASSERT_FALSE(c.account.kid.empty());
  // One order made ready through a real fetch, for the issue.
  std::string ready;
  auto order = c.Order({"ok.internal"}, &ready);
  ASSERT_EQ(order.authorizations.size(), 1u);
  auto chal = c.HTTP01(order.authorizations[0]);
  port80.Answer(chal.token, acmetest::KeyAuthorization(c.account, chal.token));
  ASSERT_EQ(c.As(chal.url, "{}").status, 200);
  ASSERT_TRUE(c.Reaches(ready, "ready"));

  // Validations whose fetches the responder holds.
  std::string held;
  auto pending = c.Order(slow, &held);
  for (const auto& authz : pending.authorizations) ASSERT_EQ(c.As(c.HTTP01(authz).url, "{}").status, 200);
  ASSERT_TRUE(port80.Holding(slow.size()));

  // The issue waits for the authority's lock, which the test holds.
  auto unlock = pki::Lock(authority, 0ms);
  ASSERT_TRUE(unlock.ok()) << unlock.error().Text();
  const std::string csr = jose::Base64URL(testsupport::CSR({.cn = "", .sans = {"DNS:ok.internal"}}));
  std::thread finalizing([&] {
    acmetest::Driver own(acmetest::OverHTTP(listen), kBase);  // a connection of its own
    own.Post(c.account.key, order.finalize.substr(std::string_view(kBase).size()),
             R"({"csr":")" + csr + "\"}", c.account.kid);
  });
  bool processing = c.Reaches(ready, "processing");

  auto asked = std::chrono::steady_clock::now();
  int status = agent.Stop();
  auto took = std::chrono::steady_clock::now() - asked;
  finalizing.join();
  (*unlock)();
  ASSERT_TRUE(processing) << agent.Log();
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status << "\n" << agent.Log();
  EXPECT_EQ(WEXITSTATUS(status), 0) << agent.Log();
  // Neither the 30 s fetches nor the 60 s lock wait are waited for.
  EXPECT_LT(took, 20s) << agent.Log();
}

}  // namespace
