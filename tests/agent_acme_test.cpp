// The ACME endpoint in the running agent: a SIGTERM that comes while
// validations wait for their answers and an issue waits for the authority's
// lock ends the agent at once, with status 0.
//
// The endpoint's own http-01 fetch dials port 80 of the order's names. The
// test runs in a network and a mount namespace of its own (the agent, its
// child, shares them): there port 80 of 127.0.0.1 is the test's to answer
// on, and the order's names lead there through a hosts file bound over
// /etc/hosts, with nothing of the machine's touched.
#include <cerrno>
#include <chrono>
#include <cstring>
#include <sched.h>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "acme/jose/base64url.h"
#include "acme/server/testing/client.h"
#include "acme/server/testing/responder.h"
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
  acmetest::ListeningResponder port80(80);
  ASSERT_EQ(port80.error(), "") << "port 80 in the test's namespace";

  const std::string authority = root.Sub("var/db/quorvane/pki/authority");
  base::Made made;
  auto created = pki::Create(authority, "agent", {}, base::Time::Now(), made);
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
