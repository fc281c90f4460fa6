// Client certificates over real TLS with certificates the openssl command
// made: the fleet masters' authority (asked for, never required), a client
// authority (required), the peer record, and the check that a fleet
// master's call comes with that master's own certificate.
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include "internal/fsutil/files.h"
#include "internal/proc/run.h"
#include "internal/testutil/testutil.h"
#include "internal/ossl/x509.h"
#include "mcp/master.h"
#include "mcp/peer.h"
#include "mcp/testpki.h"

namespace mcp {
namespace {

using testing_http::TestServer;
using namespace testing_pki;

// One authority of fleet masters, a stranger authority, and the server's
// own pair, made once for the whole binary.
struct PKI {
  testutil::TempDir dir;
  FleetCA masters{dir.Sub("masters"), "Fleet Masters CA"};
  FleetCA other{dir.Sub("other"), "Other CA"};
  PKI() {
    masters.Issue("m1", "/OU=master/CN=m1");
    masters.Issue("ops", "/OU=ops/CN=ops1");
    masters.Issue("underscore", "/OU=master/CN=m_1");
    other.Issue("m1", "/OU=master/CN=m1");
    ServerPair(dir.path(), "srv", "agent-one");
  }
  std::string cert(const FleetCA& ca, const std::string& n) const { return ca.Path(n + ".crt"); }
  std::string key(const FleetCA& ca, const std::string& n) const { return ca.Path(n + ".key"); }
};

const PKI& pki() {
  static PKI* p = new PKI;
  return *p;
}

const std::string kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
const std::string kEcho =
    R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"test.echo","arguments":{"a":1}}})";

std::vector<std::pair<std::string, std::string>> headers(const std::string& master = "") {
  std::vector<std::pair<std::string, std::string>> h{{"Authorization", std::string("Bearer ") + TestServer::kToken},
                                                     {"Content-Type", "application/json"}};
  if (!master.empty()) {
    h.emplace_back("Quorvane-Fleet-Term", "1");
    h.emplace_back("Quorvane-Fleet-Master", master);
  }
  return h;
}

void serveTLS(Server& s) {
  s.TLSCertFile = pki().dir.Sub("srv.crt");
  s.TLSKeyFile = pki().dir.Sub("srv.key");
}

struct Curl {
  int code = -1;    // curl's exit code
  std::string out;  // the body, then the status code
};

// curl as a client presents its certificate: a ping on the legacy message
// endpoint.
Curl curl(const std::string& addr, const std::string& cert = "", const std::string& key = "") {
  std::vector<std::string> argv{CurlPath(),   "-sk",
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
  testutil::TempDir dir;
  ServerPair(dir.path(), "unused", "x");  // writes server.cnf
  OpenSSL(dir.path(), {"req",
                       "-x509",
                       "-new",
                       "-newkey",
                       "ec",
                       "-pkeyopt",
                       "ec_paramgen_curve:P-256",
                       "-nodes",
                       "-keyout",
                       "p.key",
                       "-out",
                       "p.crt",
                       "-subj",
                       "/O=Fleet/CN=peer-one",
                       "-set_serial",
                       "4242",
                       "-config",
                       "server.cnf",
                       "-addext",
                       "subjectAltName=email:ops@fleet.example,DNS:b.fleet.example,IP:10.0.0.1,"
                       "URI:spiffe://fleet/m1,DNS:a.fleet.example"});
  auto cert = ReadCert(dir.Sub("p.crt"));
  ASSERT_TRUE(cert);
  Peer p = PeerFromCert(cert.get());
  EXPECT_EQ(p.CommonName, "peer-one");
  EXPECT_EQ(p.Serial, "4242");
  EXPECT_EQ(p.Issuer, "peer-one");
  EXPECT_EQ(p.SANs,
            (std::vector<std::string>{"b.fleet.example", "a.fleet.example", "spiffe://fleet/m1", "ops@fleet.example"}));
  // The same digest the openssl command shows, in lower-case hex.
  std::string shown = OpenSSL(dir.path(), {"x509", "-in", "p.crt", "-noout", "-fingerprint", "-sha256"});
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
  auto caPEM = fsutil::ReadFile(k.masters.Path("ca.crt"));
  ASSERT_TRUE(caPEM.ok());
  ASSERT_EQ(ossl::AddPEMCertificates(masters.get(), "junk first\n" + *caPEM), 1);
  struct Case {
    std::string name;
    const FleetCA* ca;
    std::string cert;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{"master", &k.masters, "m1", "m1"},
                                         {"notAMastersUnit", &k.masters, "ops", ""},
                                         {"nameIsNoLabel", &k.masters, "underscore", ""},
                                         {"anotherAuthority", &k.other, "m1", ""}}) {
    auto leaf = ReadCert(c.ca->Path(c.cert + ".crt"));
    auto ca = ReadCert(c.ca->Path("ca.crt"));
    ASSERT_TRUE(leaf && ca) << c.name;
    ossl::X509StackPtr chain(sk_X509_new_null());
    sk_X509_push(chain.get(), leaf.release());
    sk_X509_push(chain.get(), ca.release());
    EXPECT_EQ(MasterOfChain(chain.get(), masters.get(), base::Time::Now()), c.want) << c.name;
  }
}

TEST(ClientCert, MastersAuthorityAsksButDoesNotRequire) {
  const PKI& k = pki();
  TestServer ts([&](Server& s) {
    serveTLS(s);
    s.FleetMasterCAFile = k.masters.Path("ca.crt");
  });
  ASSERT_FALSE(ts.listenError()) << ts.listenError().Text();

  if (!CurlPath().empty()) {
    EXPECT_EQ(curl(ts.addr(), k.cert(k.masters, "m1"), k.key(k.masters, "m1")).out, "200");
    EXPECT_EQ(curl(ts.addr()).out, "200");
    Curl refused = curl(ts.addr(), k.cert(k.other, "m1"), k.key(k.other, "m1"));
    EXPECT_NE(refused.code, 0) << refused.out;
  }
  TLSClient none(ts.addr());
  EXPECT_EQ(none.Do("POST", "/mcp/message", headers(), kPing).status, 200);
  TLSClient stranger(ts.addr(), k.cert(k.other, "m1"), k.key(k.other, "m1"));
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
    TLSClient conn(ts.addr(), c.cert.empty() ? "" : k.cert(k.masters, c.cert),
                   c.cert.empty() ? "" : k.key(k.masters, c.cert));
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
      s.FleetMasterCAFile = k.masters.Path("ca.crt");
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
    s.ClientCAFile = k.masters.Path("ca.crt");
    peerTool(s);
  });
  ASSERT_FALSE(ts.listenError()) << ts.listenError().Text();
  TLSClient none(ts.addr());
  EXPECT_EQ(none.Do("GET", "/healthz", {}).status, 0);
  TLSClient ops(ts.addr(), k.cert(k.masters, "ops"), k.key(k.masters, "ops"));
  auto r = ops.Do("POST", "/mcp/message", headers(), call);
  EXPECT_NE(r.body.find(R"(\"peer\":\"ops1 ()"), std::string::npos) << r.body;
  EXPECT_EQ(ops.Do("POST", "/mcp/message", {}, call).status, 401);  // still the token first

  // Admission by the certificate alone.
  TestServer byPeer([&](Server& s) {
    serveTLS(s);
    s.ClientCAFile = k.masters.Path("ca.crt");
    s.Validator = nullptr;
    s.AdmitPeer = [](const Peer& p) {
      return std::pair<std::string, bool>(" " + p.CommonName + " ", p.CommonName == "m1");
    };
    peerTool(s);
  });
  ASSERT_FALSE(byPeer.listenError()) << byPeer.listenError().Text();
  TLSClient m1(byPeer.addr(), k.cert(k.masters, "m1"), k.key(k.masters, "m1"));
  r = m1.Do("POST", "/mcp/message", {{"Content-Type", "application/json"}}, call);
  EXPECT_NE(r.body.find(R"(\"agent\":\"m1\")"), std::string::npos) << r.body;
  TLSClient opsPeer(byPeer.addr(), k.cert(k.masters, "ops"), k.key(k.masters, "ops"));
  r = opsPeer.Do("POST", "/mcp/message", {{"Content-Type", "application/json"}}, call);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, "{\"error\":\"unauthorized\"}\n");
}

TEST(ClientCert, StartRefusals) {
  const PKI& k = pki();
  testutil::TempDir dir;
  dir.Write("empty.pem", "no certificates here\n");
  struct Case {
    std::string name;
    std::function<void(Server&)> set;
    std::string want;
  };
  const std::vector<Case> cases{
      {"clientAuthorityWithoutKey",
       [&](Server& s) {
         s.TLSCertFile = k.dir.Sub("srv.crt");
         s.ClientCAFile = k.masters.Path("ca.crt");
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
         s.FleetMasterCAFile = k.masters.Path("ca.crt");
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
