// Revocation lists published whole into the folder, and the running server
// refusing the revoked certificate at its next handshake and on the next
// request of a connection that is already open; a stale list within and
// beyond its grace.
#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include "internal/proc/run.h"
#include "testsupport/logcapture.h"
#include "testsupport/mcpserver.h"
#include "testsupport/pki.h"
#include "testsupport/tempdir.h"

namespace mcp {
namespace {

using testsupport::Client;
using testsupport::LogCapture;
using testsupport::Response;
using testsupport::TestServer;
using namespace std::chrono_literals;

const std::string kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
constexpr long kM1Serial = 4096;

testsupport::Headers auth() {
  return {{"Authorization", std::string("Bearer ") + TestServer::kToken},
          {"Content-Type", "application/json"}};
}

// A masters' authority with a listed certificate (m1), one that names no
// list (m3), a list folder, and a server checking against it.
struct Fixture {
  testsupport::TempDir dir;
  testsupport::Cert ca = testsupport::Authority("Fleet Masters CA");
  std::vector<testsupport::Revoked> revoked;
  std::string lists = dir.Sub("lists");
  Fixture() {
    ca.Write(dir.Sub("ca.crt"));
    master("m1", kM1Serial, true);
    master("m3", kM1Serial + 1, false);
    testsupport::ServerCert("agent-one").Write(dir.Sub("srv.crt"), dir.Sub("srv.key"));
    std::filesystem::create_directories(lists);
  }
  void master(const std::string& name, long serial, bool withDP) {
    testsupport::Issue({.subject = {{"OU", "master"}, {"CN", name}},
                        .serial = serial,
                        .eku = "clientAuth",
                        .crlDP = withDP ? "http://crl.fleet.example/masters.crl" : ""},
                       &ca)
        .Write(dir.Sub(name + ".crt"), dir.Sub(name + ".key"));
  }
  void Revoke(long serial) { revoked.push_back({serial, base::Time::FromUnix(base::Time::Now().sec)}); }
  // Writes the list beside the folder and renames it in, so the poller
  // never reads half a file.
  void PublishCRL(base::Time last = {}, base::Time next = {}) {
    dir.Write("fleet.crl.new",
              testsupport::ToPEM(
                  "X509 CRL",
                  testsupport::MakeCRL(ca, {.revoked = revoked, .thisUpdate = last, .nextUpdate = next})));
    std::filesystem::rename(dir.Sub("fleet.crl.new"), lists + "/fleet.crl");
  }
  testsupport::TestServer::Configure Configure(std::chrono::nanoseconds grace = 0ns) {
    return [this, grace](auto& s, auto& p) {
      s.http.tlsCertFile = dir.Sub("srv.crt");
      s.http.tlsKeyFile = dir.Sub("srv.key");
      s.http.clientCRLDir = lists;
      s.http.clientCRLGrace = grace;
      // Certificates are asked for, not required: the masters' way.
      p.fleet = std::make_shared<testsupport::AuthorityGate>(ca.PEM());
    };
  }
  std::unique_ptr<Client> Connect(const TestServer& ts, const std::string& name) {
    return std::make_unique<Client>(ts.addr(),
                                    testsupport::TLS{dir.Sub(name + ".crt"), dir.Sub(name + ".key")});
  }
};

TEST(Revocation, RevokedCertificateIsRefusedAtOnceEverywhereButHealth) {
  Fixture f;
  f.PublishCRL();
  LogCapture log;
  TestServer ts(f.Configure());
  ASSERT_FALSE(ts.listenError()) << ts.listenError().Text();
  EXPECT_TRUE(log.Has("mcp: client certificates are checked against the revocation lists in " + f.lists +
                      " (1 list read, grace one day)"));

  auto open = f.Connect(ts, "m1");
  ASSERT_EQ(open->Do("POST", "/mcp/message", auth(), kPing).status, 200);
  auto second = f.Connect(ts, "m1");
  ASSERT_EQ(second->Do("GET", "/healthz", {}).status, 200);
  EXPECT_EQ(f.Connect(ts, "m3")->Do("GET", "/healthz", {}).status, 200);

  f.Revoke(kM1Serial);
  f.PublishCRL();
  auto r = open->DoUntilRefused("POST", "/mcp/message", auth(), kPing);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  // The openssl command shows the serial in hexadecimal; the refusal names it in decimal.
  std::string serial = testsupport::OpenSSL(f.dir.path(), {"x509", "-in", "m1.crt", "-noout", "-serial"});
  unsigned long long dec = std::stoull(serial.substr(serial.find('=') + 1), nullptr, 16);
  EXPECT_EQ(dec, static_cast<unsigned long long>(kM1Serial));
  const std::string prefix = R"({"error":"client_certificate_revoked","reason":"serial )" +
                             std::to_string(dec) + " was revoked by Fleet Masters CA at ";
  EXPECT_EQ(r.body.substr(0, prefix.size()), prefix) << r.body;
  EXPECT_EQ(r.body.substr(r.body.size() - 4), "Z\"}\n") << r.body;
  EXPECT_TRUE(log.Has("mcp: client_certificate_revoked from 127.0.0.1:"));
  // The refusal's text is quoted: a certificate's names cannot break the line.
  EXPECT_TRUE(log.Has(": \"client certificate refused: serial " + std::to_string(dec) + " was revoked by "));

  // A refused request closes its connection (its body is never read);
  // another connection of the same certificate still gets the health answer.
  EXPECT_TRUE(open->ClosedWithin(2s));
  EXPECT_EQ(second->Do("GET", "/healthz", {}).status, 200);
  // A new handshake with the revoked certificate fails; one that names no
  // list is still served.
  EXPECT_EQ(f.Connect(ts, "m1")->Do("GET", "/healthz", {}).status, 0);
  EXPECT_EQ(f.Connect(ts, "m3")->Do("POST", "/mcp/message", auth(), kPing).status, 200);
  if (!testsupport::CurlPath().empty()) {
    auto run = proc::Run(
        proc::Command{{testsupport::CurlPath(), "-sk", "--max-time", "10", "--cert", f.dir.Sub("m1.crt"),
                       "--key", f.dir.Sub("m1.key"), "https://" + ts.addr() + "/healthz"},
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
  auto second = f.Connect(ts, "m1");
  ASSERT_EQ(second->Do("GET", "/healthz", {}).status, 200);

  // Due three hours ago: beyond it.
  const base::Time due = base::Time::FromUnix(now.Add(-3h).sec);
  f.PublishCRL(now.Add(-5h), due);
  auto r = open->DoUntilRefused("POST", "/mcp/message", auth(), kPing);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, R"({"error":"client_certificate_refused","reason":")" + f.lists +
                        "/fleet.crl was due to be replaced at " + base::FormatRFC3339(due) +
                        " and was not, and the grace of 2 hours has passed\"}\n");
  EXPECT_EQ(f.Connect(ts, "m1")->Do("GET", "/healthz", {}).status, 0);
  EXPECT_EQ(f.Connect(ts, "m3")->Do("GET", "/healthz", {}).status, 200);
}

}  // namespace
}  // namespace mcp
