// Client certificates over real TLS, with curl as a second client: an
// authority the fleet gate names (asked for, never required), a client
// authority (required), admission by certificate alone, and the start-up
// refusals of client certificate settings.
#include <gtest/gtest.h>

#include "internal/proc/run.h"
#include "mcp/server.h"
#include "testsupport/mcpserver.h"
#include "testsupport/pki.h"
#include "testsupport/tempdir.h"

namespace mcp {
namespace {

using testsupport::Client;
using testsupport::Headers;
using testsupport::TestServer;
using testsupport::TLS;

// An authority with two of its certificates, a stranger's certificate and
// the server's own pair, made once for the whole binary.
struct PKI : testsupport::CertFiles {
  testsupport::Cert authority = testsupport::Authority("Fleet Masters CA");
  PKI() {
    Add("authority", authority, false);
    Add("m1", testsupport::MasterCert(authority, "master", "m1", 1000));
    Add("ops", testsupport::MasterCert(authority, "ops", "ops1", 1001));
    Add("stranger", testsupport::MasterCert(testsupport::Authority("Other CA"), "master", "m1", 1000));
    Add("srv", testsupport::ServerCert("agent-one"));
  }
};

const PKI& pki() {
  static PKI* p = new PKI;
  return *p;
}

const std::string kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";

Headers headers() {
  return {{"Authorization", std::string("Bearer ") + TestServer::kToken},
          {"Content-Type", "application/json"}};
}

void serveTLS(ServerSettings& s) {
  s.http.tlsCertFile = pki().crt("srv");
  s.http.tlsKeyFile = pki().key("srv");
}

// curl presents its certificate: the exit code and the status of a ping on
// the legacy message endpoint.
std::pair<int, std::string> curl(const std::string& addr, const std::string& name = "") {
  std::vector<std::string> argv{testsupport::CurlPath(),
                                "-sk",
                                "--max-time",
                                "10",
                                "-o",
                                "/dev/null",
                                "-w",
                                "%{http_code}",
                                "-H",
                                std::string("Authorization: Bearer ") + TestServer::kToken,
                                "-H",
                                "Content-Type: application/json",
                                "-d",
                                kPing};
  if (!name.empty()) argv.insert(argv.end(), {"--cert", pki().crt(name), "--key", pki().key(name)});
  argv.push_back("https://" + addr + "/mcp/message");
  auto r = proc::Run(proc::Command{argv, {"PATH=/usr/bin:/bin"}, "", std::chrono::seconds(20), 1 << 16});
  if (!r.ok()) return {-1, ""};
  return {r->exit_code, r->output};
}

TEST(ClientCert, AnAuthorityTheGateNamesIsAskedForButNotRequired) {
  const PKI& k = pki();
  TestServer ts([&](auto& s, auto& p) {
    serveTLS(s);
    p.fleet = std::make_shared<testsupport::AuthorityGate>(k.authority.PEM());
  });
  ASSERT_FALSE(ts.listenError()) << ts.listenError().Text();
  if (!testsupport::CurlPath().empty()) {
    EXPECT_EQ(curl(ts.addr(), "m1").second, "200");
    EXPECT_EQ(curl(ts.addr()).second, "200");
    auto refused = curl(ts.addr(), "stranger");
    EXPECT_NE(refused.first, 0) << refused.second;
  }
  Client none(ts.addr(), TLS{});
  EXPECT_EQ(none.Do("POST", "/mcp/message", headers(), kPing).status, 200);
  Client m1(ts.addr(), k.as("m1"));
  EXPECT_EQ(m1.Do("POST", "/mcp/message", headers(), kPing).status, 200);
  Client stranger(ts.addr(), k.as("stranger"));
  EXPECT_EQ(stranger.Do("GET", "/healthz", {}).status, 0);
}

TEST(ClientCert, ClientAuthorityRequiresACertificate) {
  const PKI& k = pki();
  auto peerTool = [](ServerParts& p) {
    p.tools->RegisterCtx("test.peer", "the peer", nullptr,
                         [](const Context& ctx, std::string_view) -> base::Result<Reply> {
                           return Reply(std::map<std::string, std::string>{
                               {"peer", mcphttp::PeerString(ClientIdentity(ctx))}, {"agent", Agent(ctx)}});
                         });
  };
  const std::string call = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"test.peer"}})";
  TestServer ts([&](auto& s, auto& p) {
    serveTLS(s);
    s.http.clientCAFile = k.crt("authority");
    peerTool(p);
  });
  ASSERT_FALSE(ts.listenError()) << ts.listenError().Text();
  Client none(ts.addr(), TLS{});
  EXPECT_EQ(none.Do("GET", "/healthz", {}).status, 0);
  Client ops(ts.addr(), k.as("ops"));
  auto r = ops.Do("POST", "/mcp/message", headers(), call);
  EXPECT_NE(r.body.find(R"(\"peer\":\"ops1 ()"), std::string::npos) << r.body;
  EXPECT_EQ(ops.Do("POST", "/mcp/message", {}, call).status, 401);  // still the token first

  // Admission by the certificate alone.
  TestServer byPeer([&](auto& s, auto& p) {
    serveTLS(s);
    s.http.clientCAFile = k.crt("authority");
    p.validator = nullptr;
    p.admitPeer = [](const Peer& peer) {
      return std::pair<std::string, bool>(" " + peer.CommonName + " ", peer.CommonName == "m1");
    };
    peerTool(p);
  });
  ASSERT_FALSE(byPeer.listenError()) << byPeer.listenError().Text();
  Client m1(byPeer.addr(), k.as("m1"));
  r = m1.Do("POST", "/mcp/message", {{"Content-Type", "application/json"}}, call);
  EXPECT_NE(r.body.find(R"(\"agent\":\"m1\")"), std::string::npos) << r.body;
  Client opsPeer(byPeer.addr(), k.as("ops"));
  r = opsPeer.Do("POST", "/mcp/message", {{"Content-Type", "application/json"}}, call);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, "{\"error\":\"unauthorized\"}\n");
}

TEST(ClientCert, StartRefusals) {
  const PKI& k = pki();
  testsupport::TempDir dir;
  dir.Write("empty.pem", "no certificates here\n");
  struct Case {
    std::string name;
    TestServer::Configure set;
    std::string want;
  };
  const std::vector<Case> cases{
      {"clientAuthorityWithoutKey",
       [&](auto& s, auto&) {
         s.http.tlsCertFile = k.crt("srv");
         s.http.clientCAFile = k.crt("authority");
       },
       "mcp: clientCAFile is set but tlsCert/tlsKey are not.\n"
       "  Client certificates are presented during a TLS handshake, so requiring\n"
       "  them without serving TLS would silently verify nothing."},
      {"clientAuthorityUnreadable",
       [&](auto& s, auto&) {
         serveTLS(s);
         s.http.clientCAFile = dir.Sub("missing.pem");
       },
       "mcp.fleetMasterCAFile " + dir.Sub("missing.pem") +
           " does not exist; point mcp.fleetMasterCAFile at a regular file of at most 1048576 bytes that holds "
           "the fleet masters' authority certificates in PEM and that this agent's user can read"},
      {"clientAuthorityEmpty",
       [&](auto& s, auto&) {
         serveTLS(s);
         s.http.clientCAFile = dir.Sub("empty.pem");
       },
       "mcp: client CA " + dir.Sub("empty.pem") + " contains no PEM certificates"},
      {"gateRefusesItsAuthority",
       [&](auto&, auto& p) {
         class Broken final : public FleetGate {
          public:
           base::Result<ossl::X509StorePtr> ClientAuthority() override {
             return base::Error::New("no authority today");
           }
           void Read(const mcphttp::Request&, Context&) const override {}
           base::Error Check(const Context&) override { return {}; }
         };
         p.fleet = std::make_shared<Broken>();
       },
       "no authority today"},
      {"listsWithoutTLS",
       [&](auto& s, auto&) {
         s.http.clientCRLDir = dir.path();
         s.http.clientCAFile = k.crt("authority");
       },
       "mcp: clientCRLDir is set but tlsCert/tlsKey are not; client certificates are only seen by an agent "
       "that serves TLS itself, so there would be nothing to check"},
      {"listsWithoutAnAuthority",
       [&](auto& s, auto&) {
         serveTLS(s);
         s.http.clientCRLDir = " " + dir.path() + " ";
       },
       "mcp: clientCRLDir is set but no client certificate is verified here (set clientCAFile or "
       "fleetMasterCAFile); the lists would check nothing"},
      {"peerAdmissionWithoutAuthority",
       [&](auto& s, auto& p) {
         serveTLS(s);
         p.admitPeer = [](const Peer&) { return std::pair<std::string, bool>("x", true); };
       },
       "mcp: AdmitPeer admits by client certificate: set TLSCertFile, TLSKeyFile and ClientCAFile "
       "(configuration tlsCert, tlsKey, clientCAFile) so the handshake verifies one"},
  };
  for (const auto& c : cases) {
    ServerSettings settings;
    settings.http.addr = "127.0.0.1:0";
    ServerParts parts;
    c.set(settings, parts);
    EXPECT_EQ(NewServer(settings, parts)->ListenAndServe().Text(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace mcp
