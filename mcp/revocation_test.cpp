// Revocation lists as an operator keeps them: `openssl ca -revoke` and
// `-gencrl` into the folder, and the running server refusing the revoked
// certificate at its next handshake and on the next request of a
// connection that is already open; a stale list within and beyond its grace.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

#include "internal/base/log.h"
#include "internal/proc/run.h"
#include "internal/testutil/testutil.h"
#include "mcp/testpki.h"

namespace mcp {
namespace {

using testing_http::TestServer;
using namespace testing_pki;
using namespace std::chrono_literals;

const std::string kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";

std::vector<std::pair<std::string, std::string>> auth() {
  return {{"Authorization", std::string("Bearer ") + TestServer::kToken}, {"Content-Type", "application/json"}};
}

// Keeps the log lines written while it lives.
struct LogCapture {
  std::mutex mu;
  std::vector<std::string> lines;
  LogCapture() {
    base::SetLogSink([this](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    });
  }
  ~LogCapture() { base::SetLogSink({}); }
  bool Has(const std::string& prefix) {
    std::lock_guard lock(mu);
    for (const auto& l : lines) {
      if (l.find(prefix) != std::string::npos) return true;
    }
    return false;
  }
};

// A masters' authority with a listed certificate (m1), one that names no
// list (m3), a list folder, and a server checking against it.
struct Fixture {
  testutil::TempDir dir;
  FleetCA ca{dir.Sub("ca"), "Fleet Masters CA"};
  std::string lists = dir.Sub("lists");
  Fixture() {
    ca.Issue("m1", "/OU=master/CN=m1");
    ca.Issue("m3", "/OU=master/CN=m3", false);
    ServerPair(dir.path(), "srv", "agent-one");
    std::filesystem::create_directories(lists);
  }
  // Writes the list beside the folder and renames it in, so the poller
  // never reads half a file.
  void PublishCRL(std::optional<base::Time> last = {}, std::optional<base::Time> next = {}) {
    ca.GenCRL(dir.Sub("fleet.crl.new"), last, next);
    std::filesystem::rename(dir.Sub("fleet.crl.new"), lists + "/fleet.crl");
  }
  std::function<void(Server&)> Configure(std::chrono::nanoseconds grace = 0ns) {
    return [this, grace](Server& s) {
      s.TLSCertFile = dir.Sub("srv.crt");
      s.TLSKeyFile = dir.Sub("srv.key");
      s.FleetMasterCAFile = ca.Path("ca.crt");
      s.ClientCRLDir = lists;
      s.ClientCRLGrace = grace;
    };
  }
  std::unique_ptr<TLSClient> Connect(const TestServer& ts, const std::string& name) {
    return std::make_unique<TLSClient>(ts.addr(), ca.Path(name + ".crt"), ca.Path(name + ".key"));
  }
};

// The next request on conn answered 403, polled for up to a few poll
// intervals; the answer.
testing_http::Response waitRefused(TLSClient& conn) {
  testing_http::Response r;
  for (int i = 0; i < 40; ++i) {
    r = conn.Do("POST", "/mcp/message", auth(), kPing);
    if (r.status != 200) break;
    std::this_thread::sleep_for(200ms);
  }
  return r;
}

TEST(Revocation, RevokedCertificateIsRefusedAtOnceEverywhereButHealth) {
  Fixture f;
  f.PublishCRL();
  LogCapture log;
  TestServer ts(f.Configure());
  ASSERT_FALSE(ts.listenError()) << ts.listenError().Text();
  EXPECT_TRUE(log.Has("mcp: client certificates that name a revocation list are checked against " + f.lists +
                      " (1 lists read, grace one day)"));

  auto open = f.Connect(ts, "m1");
  ASSERT_EQ(open->Do("POST", "/mcp/message", auth(), kPing).status, 200);
  EXPECT_EQ(f.Connect(ts, "m3")->Do("GET", "/healthz", {}).status, 200);

  f.ca.Revoke("m1");
  f.PublishCRL();
  auto r = waitRefused(*open);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  std::string serial = OpenSSL(f.ca.dir(), {"x509", "-in", "m1.crt", "-noout", "-serial"});
  // serial=HEX; the refusal names it in decimal.
  unsigned long long dec = std::stoull(serial.substr(serial.find('=') + 1), nullptr, 16);
  const std::string prefix = R"({"error":"client_certificate_revoked","reason":"serial )" + std::to_string(dec) +
                             " was revoked by Fleet Masters CA at ";
  EXPECT_EQ(r.body.substr(0, prefix.size()), prefix) << r.body;
  EXPECT_EQ(r.body.substr(r.body.size() - 4), "Z\"}\n") << r.body;
  EXPECT_TRUE(log.Has("mcp: client_certificate_revoked from 127.0.0.1:"));

  // The same connection still gets the health answer.
  EXPECT_EQ(open->Do("GET", "/healthz", {}).status, 200);
  // A new handshake with the revoked certificate fails; one that names no
  // list is still served.
  EXPECT_EQ(f.Connect(ts, "m1")->Do("GET", "/healthz", {}).status, 0);
  EXPECT_EQ(f.Connect(ts, "m3")->Do("POST", "/mcp/message", auth(), kPing).status, 200);
  if (!CurlPath().empty()) {
    auto run = proc::Run(proc::Command{{CurlPath(), "-sk", "--max-time", "10", "--cert", f.ca.Path("m1.crt"), "--key",
                                        f.ca.Path("m1.key"), "https://" + ts.addr() + "/healthz"},
                                       {"PATH=/usr/bin:/bin"},
                                       "",
                                       20s,
                                       1 << 16});
    ASSERT_TRUE(run.ok());
    EXPECT_NE(run->exit_code, 0) << run->output;
  }
}

TEST(Revocation, StaleListWithinAndBeyondTheGrace) {
  Fixture f;
  const base::Time now = base::Time::Now();
  // Due an hour ago: within a grace of two hours.
  f.PublishCRL(now.Add(-5h), now.Add(-1h));
  TestServer ts(f.Configure(2h));
  ASSERT_FALSE(ts.listenError()) << ts.listenError().Text();
  auto open = f.Connect(ts, "m1");
  ASSERT_EQ(open->Do("POST", "/mcp/message", auth(), kPing).status, 200);

  // Due three hours ago: beyond it.
  const base::Time due = base::Time::FromUnix(now.Add(-3h).sec);
  f.PublishCRL(now.Add(-5h), due);
  auto r = waitRefused(*open);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, R"({"error":"client_certificate_refused","reason":")" + f.lists +
                        "/fleet.crl was due to be replaced at " + base::FormatRFC3339(due) +
                        " and was not, and the grace of 2 hours has passed\"}\n");
  EXPECT_EQ(f.Connect(ts, "m1")->Do("GET", "/healthz", {}).status, 0);
  EXPECT_EQ(f.Connect(ts, "m3")->Do("GET", "/healthz", {}).status, 200);
}

}  // namespace
}  // namespace mcp
