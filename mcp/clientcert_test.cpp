// Client certificates over real TLS, with curl and the openssl command as
// peers where they tell more: the fleet masters' authority (asked for,
// never required), a client authority (required), the peer record, and the
// check that a fleet master's call comes with that master's own certificate.
#include <gtest/gtest.h>

#include "internal/fsutil/files.h"
#include "internal/ossl/x509.h"
#include "internal/proc/run.h"
#include "mcp/master.h"
#include "mcp/peer.h"
#include "testsupport/mcpserver.h"
#include "testsupport/pki.h"
#include "testsupport/tempdir.h"

namespace mcp {
namespace {

using testsupport::Client;
using testsupport::Headers;
using testsupport::TestServer;
using testsupport::TLS;

// A fleet master's client certificate, naming a revocation list.
testsupport::Cert masterCert(const testsupport::Cert& ca, const std::string& ou, const std::string& cn, long serial) {
  return testsupport::Issue({.subject = {{"OU", ou}, {"CN", cn}},
                             .serial = serial,
                             .eku = "clientAuth",
                             .crlDP = "http://crl.fleet.example/masters.crl"},
                            &ca);
}

// One authority of fleet masters, a stranger authority, and the server's
// own pair, made once for the whole binary: <name>.crt and <name>.key.
struct PKI {
  testsupport::TempDir dir;
  testsupport::Cert masters = testsupport::Authority("Fleet Masters CA");
  testsupport::Cert other = testsupport::Authority("Other CA");
  testsupport::Cert m1 = masterCert(masters, "master", "m1", 1000);
  testsupport::Cert ops = masterCert(masters, "ops", "ops1", 1001);
  testsupport::Cert underscore = masterCert(masters, "master", "m_1", 1002);
  testsupport::Cert otherM1 = masterCert(other, "master", "m1", 1000);
  PKI() {
    masters.Write(crt("masters"));
    other.Write(crt("other"));
    for (const auto& [name, c] : std::vector<std::pair<std::string, const testsupport::Cert*>>{
             {"m1", &m1}, {"ops", &ops}, {"underscore", &underscore}, {"other-m1", &otherM1}}) {
      c->Write(crt(name), key(name));
    }
    testsupport::ServerCert("agent-one").Write(crt("srv"), key("srv"));
  }
  std::string crt(const std::string& name) const { return dir.Sub(name + ".crt"); }
  std::string key(const std::string& name) const { return dir.Sub(name + ".key"); }
  TLS as(const std::string& name) const { return TLS{crt(name), key(name)}; }
};

const PKI& pki() {
  static PKI* p = new PKI;
  return *p;
}

const std::string kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
const std::string kEcho =
    R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"test.echo","arguments":{"a":1}}})";

Headers headers(const std::string& master = "") {
  Headers h{{"Authorization", std::string("Bearer ") + TestServer::kToken},
                                                     {"Content-Type", "application/json"}};
  if (!master.empty()) {
    h.emplace_back("Quorvane-Fleet-Term", "1");
    h.emplace_back("Quorvane-Fleet-Master", master);
  }
  return h;
}

void serveTLS(Server& s) {
  s.TLSCertFile = pki().crt("srv");
  s.TLSKeyFile = pki().key("srv");
}

struct Curl {
  int code = -1;    // curl's exit code
  std::string out;  // the body, then the status code
};

// curl as a client presents its certificate: a ping on the legacy message
// endpoint.
Curl curl(const std::string& addr, const std::string& cert = "", const std::string& key = "") {
  std::vector<std::string> argv{testsupport::CurlPath(), "-sk",
                                "--max-time", "10",
                                "-o",         "/dev/null",
                                "-w",         "%{http_code}",
                                "-H",         std::string("Authorization: Bearer ") + TestServer::kToken,
                                "-H",         "Content-Type: application/json",
                                "-d",         kPing};
  if (!cert.empty()) {
    argv.insert(argv.end(), {"--cert", cert, "--key", key});
  }
  argv.push_back("https://" + addr + "/mcp/message");
  auto r = proc::Run(proc::Command{argv, {"PATH=/usr/bin:/bin"}, "", std::chrono::seconds(20), 1 << 16});
  if (!r.ok()) return {};
  return {r->exit_code, r->output};
}

TEST(Peer, RecordOfACertificate) {
  testsupport::TempDir dir;
  testsupport::Cert made = testsupport::Issue(
      {.subject = {{"O", "Fleet"}, {"CN", "peer-one"}},
       .serial = 4242,
       .sans = {"email:ops@fleet.example", "DNS:b.fleet.example", "IP:10.0.0.1", "URI:spiffe://fleet/m1",
                "DNS:a.fleet.example"}});
  made.Write(dir.Sub("p.crt"));
  auto cert = testsupport::ReadCert(dir.Sub("p.crt"));
  ASSERT_TRUE(cert);
  Peer p = PeerFromCert(cert.get());
  EXPECT_EQ(p.CommonName, "peer-one");
  EXPECT_EQ(p.Serial, "4242");
  EXPECT_EQ(p.Issuer, "peer-one");
  EXPECT_EQ(p.SANs,
            (std::vector<std::string>{"b.fleet.example", "a.fleet.example", "spiffe://fleet/m1", "ops@fleet.example"}));
  // The same digest the openssl command shows, in lower-case hex.
  std::string shown = testsupport::OpenSSL(dir.path(), {"x509", "-in", "p.crt", "-noout", "-fingerprint", "-sha256"});
  std::string want;
  for (char c : shown.substr(shown.find('=') + 1)) {
    if (std::isxdigit(static_cast<unsigned char>(c))) want += static_cast<char>(std::tolower(c));
  }
  EXPECT_EQ(p.Fingerprint, want);
  EXPECT_EQ(PeerString(&p), "peer-one (" + want.substr(0, 12) + ")");
  p.CommonName.clear();
  EXPECT_EQ(PeerString(&p), want);
  EXPECT_EQ(PeerString(nullptr), "anonymous");
}

TEST(Peer, MasterOfAVerifiedChain) {
  const PKI& k = pki();
  ossl::X509StorePtr masters(X509_STORE_new());
  ASSERT_EQ(ossl::AddPEMCertificates(masters.get(), "junk first\n" + k.masters.PEM()), 1);
  struct Case {
    std::string name;
    const testsupport::Cert* ca;
    const testsupport::Cert* leaf;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{"master", &k.masters, &k.m1, "m1"},
                                         {"notAMastersUnit", &k.masters, &k.ops, ""},
                                         {"nameIsNoLabel", &k.masters, &k.underscore, ""},
                                         {"anotherAuthority", &k.other, &k.otherM1, ""}}) {
    auto chain = testsupport::Chain({c.leaf, c.ca});
    EXPECT_EQ(MasterOfChain(chain.get(), masters.get(), base::Time::Now()), c.want) << c.name;
  }
}

TEST(ClientCert, MastersAuthorityAsksButDoesNotRequire) {
  const PKI& k = pki();
  TestServer ts([&](Server& s) {
    serveTLS(s);
    s.FleetMasterCAFile = k.crt("masters");
  });
  ASSERT_FALSE(ts.listenError()) << ts.listenError().Text();

  if (!testsupport::CurlPath().empty()) {
    EXPECT_EQ(curl(ts.addr(), k.crt("m1"), k.key("m1")).out, "200");
    EXPECT_EQ(curl(ts.addr()).out, "200");
    Curl refused = curl(ts.addr(), k.crt("other-m1"), k.key("other-m1"));
    EXPECT_NE(refused.code, 0) << refused.out;
  }
  Client none(ts.addr(), TLS{});
  EXPECT_EQ(none.Do("POST", "/mcp/message", headers(), kPing).status, 200);
  Client stranger(ts.addr(), k.as("other-m1"));
  EXPECT_EQ(stranger.Do("GET", "/healthz", {}).status, 0);

  // The claim's master must be the certificate's.
  struct Case {
    std::string name;
    std::string cert;  // "" for none
    std::string claim;
    std::string want;  // "" for a call that runs
  };
  const std::string refusal = "refused: a call from a fleet master must come with that master's client certificate: ";
  for (const Case& c : std::vector<Case>{
           {"ownCertificate", "m1", "m1", ""},
           {"anotherMastersCertificate", "m1", "m2", refusal + "the certificate is m1's, the call names m2"},
           {"noCertificate", "", "m1",
            refusal + "it presented none, or one the masters' authority did not sign as a master's"},
           {"notAMaster", "ops", "ops1",
            refusal + "it presented none, or one the masters' authority did not sign as a master's"},
           {"noClaimNoCheck", "", "", ""}}) {
    Client conn(ts.addr(), c.cert.empty() ? TLS{} : k.as(c.cert));
    auto r = conn.Do("POST", "/mcp/message", headers(c.claim), kEcho);
    EXPECT_EQ(r.status, 200) << c.name;
    if (c.want.empty()) {
      EXPECT_NE(r.body.find(R"(\"a\":1)"), std::string::npos) << c.name << ": " << r.body;
      continue;
    }
    EXPECT_NE(r.body.find(R"(\"code\":\"master_certificate_required\")"), std::string::npos)
        << c.name << ": " << r.body;
    EXPECT_NE(r.body.find(c.want), std::string::npos) << c.name << ": " << r.body;
    EXPECT_NE(r.body.find(R"("isError":true)"), std::string::npos) << c.name;
  }
}

TEST(ClientCert, OverPlainHTTPOnlyADeclaredProxyVouches) {
  const PKI& k = pki();
  for (bool byProxy : {false, true}) {
    TestServer ts([&](Server& s) {
      s.FleetMasterCAFile = k.crt("masters");
      s.FleetMasterCertByProxy = byProxy;
    });
    auto r = ts.Do("POST", "/mcp/message", headers("m1"), kEcho, true);
    if (byProxy) {
      EXPECT_NE(r.body.find(R"(\"a\":1)"), std::string::npos) << r.body;
    } else {
      EXPECT_NE(r.body.find("this agent serves no TLS itself, and no proxy in front of it is declared to verify the "
                            "masters' certificates (mcp.fleetMasterCertByProxy)"),
                std::string::npos)
          << r.body;
    }
  }
}

TEST(ClientCert, ClientAuthorityRequiresACertificate) {
  const PKI& k = pki();
  auto peerTool = [](Server& s) {
    s.Tools->RegisterCtx(
        "test.peer", "the peer", nullptr, [](const Context& ctx, std::string_view) -> base::Result<Reply> {
          return Reply(
              std::map<std::string, std::string>{{"peer", PeerString(ClientIdentity(ctx))}, {"agent", Agent(ctx)}});
        });
  };
  const std::string call = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"test.peer"}})";
  TestServer ts([&](Server& s) {
    serveTLS(s);
    s.ClientCAFile = k.crt("masters");
    peerTool(s);
  });
  ASSERT_FALSE(ts.listenError()) << ts.listenError().Text();
  Client none(ts.addr(), TLS{});
  EXPECT_EQ(none.Do("GET", "/healthz", {}).status, 0);
  Client ops(ts.addr(), k.as("ops"));
  auto r = ops.Do("POST", "/mcp/message", headers(), call);
  EXPECT_NE(r.body.find(R"(\"peer\":\"ops1 ()"), std::string::npos) << r.body;
  EXPECT_EQ(ops.Do("POST", "/mcp/message", {}, call).status, 401);  // still the token first

  // Admission by the certificate alone.
  TestServer byPeer([&](Server& s) {
    serveTLS(s);
    s.ClientCAFile = k.crt("masters");
    s.Validator = nullptr;
    s.AdmitPeer = [](const Peer& p) {
      return std::pair<std::string, bool>(" " + p.CommonName + " ", p.CommonName == "m1");
    };
    peerTool(s);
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
    std::function<void(Server&)> set;
    std::string want;
  };
  const std::vector<Case> cases{
      {"clientAuthorityWithoutKey",
       [&](Server& s) {
         s.TLSCertFile = k.crt("srv");
         s.ClientCAFile = k.crt("masters");
       },
       "mcp: clientCAFile is set but tlsCert/tlsKey are not.\n"
       "  Client certificates are presented during a TLS handshake, so requiring\n"
       "  them without serving TLS would silently verify nothing."},
      {"clientAuthorityUnreadable",
       [&](Server& s) {
         serveTLS(s);
         s.ClientCAFile = dir.Sub("missing.pem");
       },
       "mcp: client CA " + dir.Sub("missing.pem") + ": open " + dir.Sub("missing.pem") + ": no such file or directory"},
      {"clientAuthorityEmpty",
       [&](Server& s) {
         serveTLS(s);
         s.ClientCAFile = dir.Sub("empty.pem");
       },
       "mcp: client CA " + dir.Sub("empty.pem") + " contains no PEM certificates"},
      {"mastersUnreadable", [&](Server& s) { s.FleetMasterCAFile = dir.Sub("missing.pem"); },
       "mcp: fleetMasterCAFile: open " + dir.Sub("missing.pem") + ": no such file or directory"},
      {"mastersEmpty", [&](Server& s) { s.FleetMasterCAFile = dir.Sub("empty.pem"); },
       "mcp: fleetMasterCAFile " + dir.Sub("empty.pem") + " contains no PEM certificates"},
      {"listsWithoutTLS",
       [&](Server& s) {
         s.ClientCRLDir = dir.path();
         s.FleetMasterCAFile = k.crt("masters");
       },
       "mcp: clientCRLDir is set but tlsCert/tlsKey are not; client certificates are only seen by an agent that "
       "serves TLS itself, so there would be nothing to check"},
      {"listsWithoutAnAuthority",
       [&](Server& s) {
         serveTLS(s);
         s.ClientCRLDir = " " + dir.path() + " ";
       },
       "mcp: clientCRLDir is set but no client certificate is verified here (set clientCAFile or fleetMasterCAFile); "
       "the lists would check nothing"},
      {"peerAdmissionWithoutAuthority",
       [&](Server& s) {
         serveTLS(s);
         s.AdmitPeer = [](const Peer&) { return std::pair<std::string, bool>("x", true); };
       },
       "mcp: AdmitPeer admits by client certificate: set TLSCertFile, TLSKeyFile and ClientCAFile (configuration "
       "tlsCert, tlsKey, clientCAFile) so the handshake verifies one"},
  };
  for (const auto& c : cases) {
    auto s = NewServer("127.0.0.1:0", "", nullptr, nullptr);
    c.set(*s);
    EXPECT_EQ(s->ListenAndServe().Text(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace mcp
