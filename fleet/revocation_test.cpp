// A revoked master never moves the fleet term: its certificate, made by the
// openssl command, is refused at the handshake once its authority's list,
// or the list of the authority above that one, revokes it, and on the
// connection it kept open from before; the term it raised while it was good
// stays where it was. A list the folder holds only as a link is named in
// the log and not read.
#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "crlcheck/checker.h"
#include "fleet/fence.h"
#include "fleet/gate.h"
#include "testsupport/logcapture.h"
#include "testsupport/mcpserver.h"
#include "testsupport/opensslpki.h"
#include "testsupport/tempdir.h"

namespace fleet {
namespace {

using testsupport::Client;
using testsupport::TestServer;

const std::string kEcho =
    R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"test.echo","arguments":{"a":1}}})";

testsupport::Headers claim(int term, const std::string& master) {
  return {{"Authorization", std::string("Bearer ") + TestServer::kToken},
          {"Content-Type", "application/json"},
          {"Quorvane-Fleet-Term", std::to_string(term)},
          {"Quorvane-Fleet-Master", master}};
}

// The agent serving TLS with a term fence, the masters' authority and a
// folder of lists; its own certificate comes from pki's "agent" root.
struct Agent {
  testsupport::OpenSSLPKI& pki;
  testsupport::TempDir dir;
  const std::string lists = dir.Sub("lists");
  std::shared_ptr<TermFence> fence;
  std::unique_ptr<TestServer> server;

  explicit Agent(testsupport::OpenSSLPKI& p) : pki(p) {
    std::filesystem::create_directories(lists);
    pki.Root("agent", "Agent CA");
    pki.Issue(
        {.name = "srv", .issuer = "agent", .subject = "/CN=agent-one", .serial = 2, .eku = "serverAuth"});
  }
  void Serve(const std::string& mastersFile) {
    auto f = OpenTermFence(dir.Sub("fence/host.json"));
    ASSERT_TRUE(f.ok()) << f.error().Text();
    fence = *f;
    server = std::make_unique<TestServer>([&](mcp::ServerSettings& s, mcp::ServerParts& p) {
      s.http.tlsCertFile = pki.crt("srv");
      s.http.tlsKeyFile = pki.key("srv");
      s.http.clientCRLDir = lists;
      p.fleet = std::make_shared<Gate>(fence, GateSettings{mastersFile, false});
    });
    ASSERT_FALSE(server->listenError()) << server->listenError().Text();
  }
  // Writes issuer's list beside the folder and renames it in as name, so
  // the poller never reads half a file; a serving agent reads it at once.
  void Publish(const std::string& issuer, const std::string& name) {
    pki.CRL(issuer, dir.Sub(name + ".new"));
    std::filesystem::rename(dir.Sub(name + ".new"), lists + "/" + name);
    Refresh();
  }
  // The agent reads the folder now, not at its poller's next look (until
  // then a revoked master's call still runs, and raises the term, as a
  // master in good standing would).
  void Refresh() const {
    if (server) server->server().ClientCRL()->Refresh();
  }
  std::unique_ptr<Client> Connect(const std::string& name) const {
    return std::make_unique<Client>(server->addr(), pki.as(name));
  }
  uint64_t term() const { return fence->State().term; }
};

TEST(Revocation, ARevokedMasterWithoutAListNeverRaisesTheTerm) {
  testsupport::OpenSSLPKI pki;
  pki.Root("masters", "Fleet Masters CA");
  pki.Issue(
      {.name = "m2", .issuer = "masters", .subject = "/OU=master/CN=m2", .serial = 0x1002, .withDP = false});
  Agent agent(pki);
  pki.CRL("masters", agent.lists + "/masters.crl");
  ASSERT_NO_FATAL_FAILURE(agent.Serve(pki.crt("masters")));

  auto open = agent.Connect("m2");
  auto r = open->Do("POST", "/mcp/message", claim(7, "m2"), kEcho);
  ASSERT_EQ(r.status, 200);
  ASSERT_NE(r.body.find(R"(\"a\":1)"), std::string::npos) << r.body;
  EXPECT_EQ(agent.term(), 7u);

  pki.Revoke("masters", "m2");
  agent.Publish("masters", "masters.crl");
  r = open->Do("POST", "/mcp/message", claim(8, "m2"), kEcho);
  EXPECT_EQ(r.status, 403);
  EXPECT_NE(r.body.find("client_certificate_revoked"), std::string::npos) << r.body;
  EXPECT_EQ(agent.term(), 7u) << "the refused call raised the term";

  auto fresh = agent.Connect("m2");
  EXPECT_EQ(fresh->Do("POST", "/mcp/message", claim(9, "m2"), kEcho).status, 0);
  EXPECT_EQ(agent.term(), 7u) << "a refused master records no term";
}

// An authority between the masters and the root is judged by the root's
// list: once the root revokes it, the masters it issued are refused at the
// handshake and on the connection they kept open, and never move the term.
// A master under another authority of the same root is still admitted, and
// so is one under an authority whose root keeps no list in the folder.
TEST(Revocation, ARevokedIntermediateStopsTheMastersItIssued) {
  testsupport::OpenSSLPKI pki;
  pki.Root("root", "Fleet Root CA");
  pki.Intermediate("revoked", "Fleet Masters CA", "root");
  pki.Intermediate("good", "Fleet Masters CA 2", "root");
  pki.Root("other", "Other Root CA");
  pki.Intermediate("lone", "Lone Masters CA", "other");
  pki.Issue({.name = "m1", .issuer = "revoked", .subject = "/OU=master/CN=m1", .serial = 0x1001});
  pki.Issue({.name = "m2", .issuer = "good", .subject = "/OU=master/CN=m2", .serial = 0x1002});
  pki.Issue({.name = "m3", .issuer = "lone", .subject = "/OU=master/CN=m3", .serial = 0x1003});
  Agent agent(pki);
  agent.dir.Write("masters.pem", pki.dir().Read("root.crt") + pki.dir().Read("other.crt"));
  // Every master names a list, and each authority's list is there; of the
  // roots, only the fleet's keeps one.
  for (const char* ca : {"revoked", "good", "lone", "root"}) agent.Publish(ca, std::string(ca) + ".crl");
  testsupport::LogCapture log;
  ASSERT_NO_FATAL_FAILURE(agent.Serve(agent.dir.Sub("masters.pem")));

  auto open = agent.Connect("m1");
  ASSERT_EQ(open->Do("POST", "/mcp/message", claim(7, "m1"), kEcho).status, 200);
  EXPECT_EQ(agent.term(), 7u);

  pki.Revoke("root", "revoked");
  agent.Publish("root", "root.crl");
  const testsupport::Headers plain{{"Authorization", std::string("Bearer ") + TestServer::kToken},
                                   {"Content-Type", "application/json"}};
  auto r = open->Do("POST", "/mcp/message", plain, kEcho);
  EXPECT_EQ(r.status, 403);
  std::string hex = pki.Run({"x509", "-in", "revoked.crt", "-noout", "-serial"});
  const std::string serial = std::to_string(std::stoull(hex.substr(hex.find('=') + 1), nullptr, 16));
  const std::string why = "the authority Fleet Masters CA above the certificate (serial " + serial +
                          ") was revoked by Fleet Root CA at ";
  EXPECT_EQ(r.body.rfind(R"({"error":"client_certificate_revoked","reason":")" + why, 0), 0u) << r.body;

  auto fresh = agent.Connect("m1");
  EXPECT_EQ(fresh->Do("POST", "/mcp/message", claim(8, "m1"), kEcho).status, 0);
  EXPECT_TRUE(log.WaitFor("client certificate \"m1\" (serial 4097): " + why));
  EXPECT_EQ(agent.term(), 7u) << "a master under a revoked authority records no term";

  auto good = agent.Connect("m2");
  r = good->Do("POST", "/mcp/message", claim(8, "m2"), kEcho);
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find(R"(\"a\":1)"), std::string::npos) << r.body;
  EXPECT_EQ(agent.term(), 8u);
  auto lone = agent.Connect("m3");
  EXPECT_EQ(lone->Do("POST", "/mcp/message", claim(9, "m3"), kEcho).status, 200);
  EXPECT_EQ(agent.term(), 9u);
}

// A list given as a link is not read, and the log says so from the start:
// the master it revokes is still admitted until the list is copied in.
TEST(Revocation, AListGivenAsALinkIsNamedAndNotRead) {
  testsupport::OpenSSLPKI pki;
  pki.Root("masters", "Fleet Masters CA");
  pki.Issue(
      {.name = "ma", .issuer = "masters", .subject = "/OU=master/CN=ma", .serial = 0x1001, .withDP = false});
  pki.Revoke("masters", "ma");
  Agent agent(pki);
  pki.CRL("masters", agent.dir.Sub("current.crl"));
  std::filesystem::create_symlink(agent.dir.Sub("current.crl"), agent.lists + "/fleet.pem");
  testsupport::LogCapture log;
  ASSERT_NO_FATAL_FAILURE(agent.Serve(pki.crt("masters")));
  EXPECT_TRUE(log.Has("mcp: client certificates are checked against the revocation lists in " + agent.lists +
                      " (0 lists read, grace one day)"));
  EXPECT_TRUE(log.Has("crlcheck: " + agent.lists +
                      "/fleet.pem is not used: links are not followed; copy the list into the folder"));

  EXPECT_EQ(agent.Connect("ma")->Do("POST", "/mcp/message", claim(30, "ma"), kEcho).status, 200);
  EXPECT_EQ(agent.term(), 30u);

  // Copied in, the list is read at the next look, and the master is refused.
  auto open = agent.Connect("ma");
  ASSERT_EQ(open->Do("POST", "/mcp/message", claim(31, "ma"), kEcho).status, 200);
  std::filesystem::copy_file(agent.dir.Sub("current.crl"), agent.dir.Sub("fleet.pem.new"));
  std::filesystem::rename(agent.dir.Sub("fleet.pem.new"), agent.lists + "/fleet.pem");
  agent.Refresh();
  auto r = open->Do("POST", "/mcp/message", claim(32, "ma"), kEcho);
  EXPECT_EQ(r.status, 403);
  EXPECT_NE(r.body.find("client_certificate_revoked"), std::string::npos) << r.body;
  EXPECT_EQ(agent.Connect("ma")->Do("POST", "/mcp/message", claim(40, "ma"), kEcho).status, 0);
  EXPECT_EQ(agent.term(), 31u) << "a refused master records no term";
  auto lines = log.Messages();
  EXPECT_EQ(std::count_if(
                lines.begin(), lines.end(),
                [](const std::string& l) { return l.find("fleet.pem is not used") != std::string::npos; }),
            1)
      << "the link is named once, not at every look";
}

}  // namespace
}  // namespace fleet
