// Fleet masters' certificates and revocation lists made by the openssl
// command, against a server serving TLS with the masters' authority and a
// list folder: a revoked certificate refused whether or not it names a
// list, a folder of more lists than are read refusing everyone, and every
// refused handshake leaving one line with the peer and the reason. Each at
// the handshake and on a connection kept alive from before.
#include <filesystem>

#include <gtest/gtest.h>

#include "crlcheck/checker.h"
#include "internal/proc/run.h"
#include "testsupport/logcapture.h"
#include "testsupport/mcpserver.h"
#include "testsupport/opensslpki.h"
#include "testsupport/programs.h"
#include "testsupport/tempdir.h"

namespace mcp {
namespace {

using testsupport::Client;
using testsupport::LogCapture;
using testsupport::OpenSSLTime;
using testsupport::Response;
using testsupport::TestServer;
using namespace std::chrono_literals;

const std::string kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";

// The masters' authority and its certificates: m1 names a list, m2 and m3
// do not; m1 and m2 are revoked in revoked.crl. Besides them certificates
// each refused for one reason, chains of three and four authorities
// between a master and the root, a server's pair, and lists: before any
// revocation, after, long overdue, and one another key signed in the
// masters' name. Made once for the whole binary.
struct PKI : testsupport::OpenSSLPKI {
  static constexpr long kM1 = 0x1001, kM2 = 0x1002, kM3 = 0x1003;
  PKI() {
    Root("masters", "Fleet Masters CA");
    Root("other", "Other CA");
    Root("forged", "Fleet Masters CA");  // the same name, another key
    Root("agent", "Agent CA");
    Issue({.name = "srv",
           .issuer = "agent",
           .subject = "/CN=agent-one",
           .serial = 2,
           .eku = "serverAuth",
           .serverName127 = true});
    Issue({.name = "m1", .issuer = "masters", .subject = "/OU=master/CN=m1", .serial = kM1});
    Issue({.name = "m2", .issuer = "masters", .subject = "/OU=master/CN=m2", .serial = kM2, .withDP = false});
    Issue({.name = "m3", .issuer = "masters", .subject = "/OU=master/CN=m3", .serial = kM3, .withDP = false});
    Issue({.name = "expired",
           .issuer = "masters",
           .subject = "/OU=master/CN=old",
           .serial = 0x1004,
           .startDate = "20200101000000Z",
           .endDate = "20200102000000Z"});
    Issue({.name = "web",
           .issuer = "masters",
           .subject = "/OU=master/CN=web",
           .serial = 0x1005,
           .eku = "serverAuth"});
    Issue({.name = "stranger", .issuer = "other", .subject = "/OU=master/CN=m1", .serial = kM1});
    // Names its issuer only by name, which the masters' authority shares.
    Issue({.name = "impostor",
           .issuer = "forged",
           .subject = "/OU=master/CN=m4",
           .serial = 0x1006,
           .authorityKeyID = false});
    Intermediate("i1", "Fleet Tier 1", "masters");
    Intermediate("i2", "Fleet Tier 2", "i1");
    Intermediate("i3", "Fleet Tier 3", "i2");
    Intermediate("i4", "Fleet Tier 4", "i3");
    Issue({.name = "deep3",
           .issuer = "i3",
           .subject = "/OU=master/CN=deep3",
           .serial = 0x2001,
           .withDP = false});
    Issue({.name = "deep4",
           .issuer = "i4",
           .subject = "/OU=master/CN=deep4",
           .serial = 0x2002,
           .withDP = false});

    const base::Time now = base::Time::Now();
    CRL("masters", dir().Sub("stale.crl"), OpenSSLTime(now.Add(-240h)), OpenSSLTime(now.Add(-72h)));
    CRL("masters", dir().Sub("empty.crl"));
    Revoke("masters", "m1");
    Revoke("masters", "m2");
    CRL("masters", dir().Sub("revoked.crl"));
    Revoke("forged", "m1");
    Revoke("forged", "m3");
    CRL("forged", dir().Sub("forged.crl"), "", "", 99);
  }
};

const PKI& pki() {
  static PKI* p = new PKI;
  return *p;
}

testsupport::Headers auth() {
  return {{"Authorization", std::string("Bearer ") + TestServer::kToken},
          {"Content-Type", "application/json"}};
}

// A server with the masters' authority asked for in handshakes and a list
// folder of its own.
struct Served {
  testsupport::TempDir dir;
  std::string lists = dir.Sub("lists");
  std::unique_ptr<TestServer> ts;

  explicit Served(const std::vector<std::string>& initial = {"empty.crl"}) {
    std::filesystem::create_directories(lists);
    for (const auto& name : initial) Publish(name, name);
  }
  void Start() {
    ts = std::make_unique<TestServer>([this](auto& s, auto& p) {
      s.http.tlsCertFile = pki().chain("srv");
      s.http.tlsKeyFile = pki().key("srv");
      s.http.clientCRLDir = lists;
      p.fleet = std::make_shared<testsupport::AuthorityGate>(pki().dir().Read("masters.crt"));
    });
    ASSERT_FALSE(ts->listenError()) << ts->listenError().Text();
  }
  // One of the PKI's lists, written beside the folder and renamed in, so
  // the poller never reads half a file; a serving server reads it at once.
  void Publish(const std::string& list, const std::string& as) const {
    dir.Write(as + ".new", pki().dir().Read(list));
    std::filesystem::rename(dir.Sub(as + ".new"), lists + "/" + as);
    Refresh();
  }
  // The server reads the folder now, not at its poller's next look.
  void Refresh() const {
    if (ts) ts->server().ClientCRL()->Refresh();
  }
  std::unique_ptr<Client> Connect(const std::string& name) const {
    return std::make_unique<Client>(ts->addr(), pki().as(name));
  }
};

// A new connection presenting name gets no answer, and the server closes
// it: the handshake failed and the server is done with it.
void refusedAtHandshake(const Served& s, const std::string& name) {
  auto c = s.Connect(name);
  EXPECT_EQ(c->Do("GET", "/healthz", {}).status, 0) << name;
  EXPECT_TRUE(c->ClosedWithin(5s)) << name;
}

size_t linesWith(const LogCapture& log, const std::string& start, const std::string& part) {
  size_t n = 0;
  for (const auto& m : log.Messages()) {
    if (m.rfind(start, 0) == 0 && m.find(part) != std::string::npos) ++n;
  }
  return n;
}

const std::string kRefused = "mcp: refused the TLS handshake of 127.0.0.1:";

TEST(Refusal, ARevokedCertificateThatNamesNoListIsRefused) {
  Served s;
  s.Start();
  LogCapture log;
  auto m2 = s.Connect("m2");
  ASSERT_EQ(m2->Do("POST", "/mcp/message", auth(), kPing).status, 200);
  auto m3 = s.Connect("m3");
  ASSERT_EQ(m3->Do("POST", "/mcp/message", auth(), kPing).status, 200);

  s.Publish("revoked.crl", "empty.crl");
  Response r = m2->Do("POST", "/mcp/message", auth(), kPing);
  EXPECT_EQ(r.status, 403);
  const std::string why = "serial " + std::to_string(PKI::kM2) + " was revoked by Fleet Masters CA at ";
  EXPECT_EQ(r.body.rfind(R"({"error":"client_certificate_revoked","reason":")" + why, 0), 0u) << r.body;
  // A certificate that names no list and is not revoked is still served.
  EXPECT_EQ(m3->Do("POST", "/mcp/message", auth(), kPing).status, 200);

  // At the handshake: refused, twice, and logged once.
  refusedAtHandshake(s, "m2");
  refusedAtHandshake(s, "m2");
  EXPECT_EQ(linesWith(log, kRefused, ": client certificate \"m2\" (serial 4098): " + why), 1u)
      << testing::PrintToString(log.Messages());
  // The openssl command as the client fares no better.
  auto probe =
      proc::Run(proc::Command{{testsupport::Program("openssl"), "s_client", "-connect", s.ts->addr(),
                               "-tls1_2", "-cert", pki().crt("m2"), "-key", pki().key("m2"), "-brief"},
                              {"PATH=/usr/bin:/bin"},
                              "",
                              20s,
                              1 << 16});
  ASSERT_TRUE(probe.ok());
  EXPECT_NE(probe->exit_code, 0) << probe->output;
  EXPECT_EQ(s.Connect("m3")->Do("GET", "/healthz", {}).status, 200);
}

TEST(Refusal, MoreListsThanAreReadRefuseEveryCertificate) {
  Served s(std::vector<std::string>{});
  for (int i = 0; i < 256; ++i) s.Publish("empty.crl", fmt::format("list-{:03}.crl", i));
  s.Start();
  LogCapture log;
  auto m1 = s.Connect("m1");
  ASSERT_EQ(m1->Do("POST", "/mcp/message", auth(), kPing).status, 200);
  auto m3 = s.Connect("m3");
  ASSERT_EQ(m3->Do("POST", "/mcp/message", auth(), kPing).status, 200);

  // The newest list, named last, revokes m1; it is one more than is read.
  s.Publish("revoked.crl", "list-256.crl");
  const std::string why =
      s.lists +
      " holds more than 256 revocation lists, and a list not read may be the newest of any "
      "issuer; prune it to 256 lists or fewer";
  for (Client* conn : {m1.get(), m3.get()}) {
    Response r = conn->Do("POST", "/mcp/message", auth(), kPing);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, R"({"error":"client_certificate_refused","reason":")" + why + "\"}\n");
  }
  EXPECT_TRUE(log.Has("crlcheck: " + s.lists +
                      " holds more than 256 lists, so none is read and every client certificate is refused; "
                      "prune it to 256 lists or fewer (each issuer's newest list is the one that counts)"));
  refusedAtHandshake(s, "m1");
  refusedAtHandshake(s, "m3");
  EXPECT_EQ(linesWith(log, kRefused, ": client certificate \"m3\" (serial 4099): " + why), 1u)
      << testing::PrintToString(log.Messages());

  // Pruned to 256: the newest list is read, and counts.
  std::filesystem::remove(s.lists + "/list-000.crl");
  s.Refresh();
  EXPECT_EQ(s.Connect("m3")->Do("GET", "/healthz", {}).status, 200);
  refusedAtHandshake(s, "m1");
}

TEST(Refusal, EachRefusedHandshakeIsLoggedOnceWithItsReason) {
  Served s({"revoked.crl"});
  s.Start();
  Served stale({"stale.crl"});
  stale.Start();
  LogCapture log;
  struct Case {
    std::string name;
    const Served* server;
    std::string cert;
    std::string reason;  // what the line says after the peer's address
  };
  const std::vector<Case> cases{
      {"unknownAuthority", &s, "stranger",
       ": client certificate \"m1\" (serial 4097): unable to get local issuer certificate"},
      {"expired", &s, "expired", ": client certificate \"old\" (serial 4100): certificate has expired"},
      {"notForClients", &s, "web",
       ": client certificate \"web\" (serial 4101): unsuitable certificate purpose"},
      {"badSignature", &s, "impostor",
       ": client certificate \"m4\" (serial 4102): certificate signature failure"},
      {"revoked", &s, "m1",
       ": client certificate \"m1\" (serial 4097): serial 4097 was revoked by Fleet Masters CA at "},
      {"stale", &stale, "m1",
       ": client certificate \"m1\" (serial 4097): " + stale.lists + "/stale.crl was due to be replaced at "},
      {"chainTooLong", &s, "deep4",
       ": client certificate \"deep4\" (serial 8194): its chain holds more than 4 certificates above it, "
       "more "
       "than a fleet needs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    refusedAtHandshake(*c.server, c.cert);
    refusedAtHandshake(*c.server, c.cert);
    EXPECT_EQ(linesWith(log, kRefused, c.reason), 1u) << testing::PrintToString(log.Messages());
  }
  // Four certificates above a master's are enough for any fleet.
  EXPECT_EQ(s.Connect("deep3")->Do("POST", "/mcp/message", auth(), kPing).status, 200);
  EXPECT_EQ(s.Connect("m3")->Do("POST", "/mcp/message", auth(), kPing).status, 200);
}

TEST(Refusal, AListAnotherKeySignedIsNotUsedAndSaysSo) {
  Served s({"empty.crl", "forged.crl"});
  s.Start();
  LogCapture log;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(s.Connect("m1")->Do("POST", "/mcp/message", auth(), kPing).status, 200);
    EXPECT_EQ(s.Connect("m3")->Do("POST", "/mcp/message", auth(), kPing).status, 200);
  }
  EXPECT_EQ(linesWith(log,
                      "crlcheck: " + s.lists +
                          "/forged.crl is not used for the certificates Fleet Masters CA "
                          "issued: it names that issuer, but its signature is not made "
                          "with that issuer's key (certificate SHA-256 ",
                      ""),
            1u)
      << testing::PrintToString(log.Messages());
}

}  // namespace
}  // namespace mcp
