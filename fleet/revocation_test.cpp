// A revoked master never moves the fleet term: its certificate, made by the
// openssl command without naming a revocation list, is refused at the
// handshake once its authority's list revokes it, and on the connection it
// kept open from before; the term it raised while it was good stays where
// it was.
#include <filesystem>

#include <gtest/gtest.h>

#include "crlcheck/checker.h"
#include "fleet/fence.h"
#include "fleet/gate.h"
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

TEST(Revocation, ARevokedMasterWithoutAListNeverRaisesTheTerm) {
  testsupport::OpenSSLPKI pki;
  pki.Root("masters", "Fleet Masters CA");
  pki.Root("agent", "Agent CA");
  pki.Issue({.name = "srv", .issuer = "agent", .subject = "/CN=agent-one", .serial = 2, .eku = "serverAuth"});
  pki.Issue(
      {.name = "m2", .issuer = "masters", .subject = "/OU=master/CN=m2", .serial = 0x1002, .withDP = false});
  testsupport::TempDir dir;
  const std::string lists = dir.Sub("lists");
  std::filesystem::create_directories(lists);
  pki.CRL("masters", lists + "/masters.crl");

  auto fence = OpenTermFence(dir.Sub("fence/host.json"));
  ASSERT_TRUE(fence.ok()) << fence.error().Text();
  TestServer ts([&](mcp::ServerSettings& s, mcp::ServerParts& p) {
    s.http.tlsCertFile = pki.crt("srv");
    s.http.tlsKeyFile = pki.key("srv");
    s.http.clientCRLDir = lists;
    p.fleet = std::make_shared<Gate>(*fence, GateSettings{pki.crt("masters"), false});
  });
  ASSERT_FALSE(ts.listenError()) << ts.listenError().Text();

  Client open(ts.addr(), pki.as("m2"));
  auto r = open.Do("POST", "/mcp/message", claim(7, "m2"), kEcho);
  ASSERT_EQ(r.status, 200);
  ASSERT_NE(r.body.find(R"(\"a\":1)"), std::string::npos) << r.body;
  EXPECT_EQ((*fence)->State().term, 7u);

  pki.Revoke("masters", "m2");
  pki.CRL("masters", dir.Sub("masters.crl.new"));
  std::filesystem::rename(dir.Sub("masters.crl.new"), lists + "/masters.crl");
  // Read now rather than at the poller's next look: until then the call
  // would still run (and raise the term, as a master in good standing would).
  ts.server().ClientCRL()->Refresh();
  r = open.Do("POST", "/mcp/message", claim(8, "m2"), kEcho);
  EXPECT_EQ(r.status, 403);
  EXPECT_NE(r.body.find("client_certificate_revoked"), std::string::npos) << r.body;
  EXPECT_EQ((*fence)->State().term, 7u) << "the refused call raised the term";

  Client fresh(ts.addr(), pki.as("m2"));
  EXPECT_EQ(fresh.Do("POST", "/mcp/message", claim(9, "m2"), kEcho).status, 0);
  EXPECT_EQ((*fence)->State().term, 7u) << "a refused master records no term";
}

}  // namespace
}  // namespace fleet
