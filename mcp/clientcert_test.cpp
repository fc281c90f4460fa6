// Client certificates over real TLS, with curl as a second client: an
// authority the fleet gate names (asked for, never required), and the
// start-up refusals of client certificate settings.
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

// An authority with a master certificate of its own, a stranger's certificate and
// the server's own pair, made once for the whole binary.
struct PKI : testsupport::CertFiles {
  // Declared as a member so that it exists before the constructor body runs, which signs m1 with
  // it; the tests also read its PEM to tell the gate whom to accept.
  testsupport::Cert authority = testsupport::Authority("Fleet Masters CA");
  PKI() {
    Add("authority", authority, false);
    Add("m1", testsupport::MasterCert(authority, "master", "m1", 1000));
    // Same role, name and number as m1, so the issuing authority is what sets the two apart: a
    // refusal of this one cannot be put down to its subject.
    Add("stranger", testsupport::MasterCert(testsupport::Authority("Other CA"), "master", "m1", 1000));
    Add("srv", testsupport::ServerCert("agent-one"));
  }
};

const PKI& pki() {
  // Built on the first call and never deleted, so references to it hold until the process ends.
  static PKI* p = new PKI;
  return *p;
}

const std::string kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";

Headers headers() {
  return {{"Authorization", std::string("Bearer ") + TestServer::kToken},
          {"Content-Type", "application/json"}};
}

// Sets just the server's pair. Asking for client certificates depends on the fleet gate, which
// each test sets for itself.
void serveTLS(ServerSettings& s) {
  s.http.tlsCertFile = pki().crt("srv");
  s.http.tlsKeyFile = pki().key("srv");
}

// curl presents its certificate: the exit code and the status of a ping on
// the legacy message endpoint.
std::pair<int, std::string> curl(const std::string& addr, const std::string& name = "") {
  // The body goes to /dev/null and -w prints the status, so the output is the bare code, such as
  // "200". -d makes the request a POST, and -k accepts the server's certificate unverified,
  // leaving the client's certificate as the matter under test.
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
  // With no name curl presents no certificate, which is the "not required" half of the test.
  if (!name.empty()) argv.insert(argv.end(), {"--cert", pki().crt(name), "--key", pki().key(name)});
  argv.push_back("https://" + addr + "/mcp/message");
  auto r = proc::Run(proc::Command{argv, {"PATH=/usr/bin:/bin"}, "", std::chrono::seconds(20), 1 << 16});
  // -1 means that curl could not be run at all; otherwise the first value is curl's own exit code.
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
  // Without curl these checks are left out, and the Client ones below still cover the same three
  // callers.
  if (!testsupport::CurlPath().empty()) {
    EXPECT_EQ(curl(ts.addr(), "m1").second, "200");
    EXPECT_EQ(curl(ts.addr()).second, "200");
    auto refused = curl(ts.addr(), "stranger");
    // The exit code is compared, not the status: a connection refused in TLS brings no HTTP
    // answer.
    EXPECT_NE(refused.first, 0) << refused.second;
  }
  Client none(ts.addr(), TLS{});
  EXPECT_EQ(none.Do("POST", "/mcp/message", headers(), kPing).status, 200);
  Client m1(ts.addr(), k.as("m1"));
  EXPECT_EQ(m1.Do("POST", "/mcp/message", headers(), kPing).status, 200);
  Client stranger(ts.addr(), k.as("stranger"));
  // Status 0 rather than an HTTP error such as 401: the stranger must fail before any request is
  // answered.
  EXPECT_EQ(stranger.Do("GET", "/healthz", {}).status, 0);
}

TEST(ClientCert, StartRefusals) {
  const PKI& k = pki();
  testsupport::TempDir dir;
  struct Case {
    std::string name;
    TestServer::Configure set;
    std::string want;
  };
  const std::vector<Case> cases{
      {"gateRefusesItsAuthority",
       [&](auto&, auto& p) {
         class Broken final : public FleetGate {
          public:
           // The error must come out of ListenAndServe word for word, with no prefix added.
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
       [&](auto& s, auto& p) {
         // The gate does name an authority here, so the missing TLS pair is the one thing left to
         // refuse.
         s.http.clientCRLDir = dir.path();
         p.fleet = std::make_shared<testsupport::AuthorityGate>(k.authority.PEM());
       },
       "mcp: clientCRLDir is set but tlsCert/tlsKey are not; client certificates are only seen by an agent "
       "that serves TLS itself, so there would be nothing to check"},
      {"listsWithoutAnAuthority",
       [&](auto& s, auto&) {
         serveTLS(s);
         // The spaces around the path check that a padded value still counts as set and meets the
         // same refusal.
         s.http.clientCRLDir = " " + dir.path() + " ";
       },
       "mcp: clientCRLDir is set but no client certificate is verified here (set fleetMasterCAFile); the lists "
       "would check nothing"},
  };
  for (const auto& c : cases) {
    ServerSettings settings;
    settings.http.addr = "127.0.0.1:0";
    ServerParts parts;
    c.set(settings, parts);
    // The whole text is compared, so a reworded refusal in the server needs the same change in the
    // table.
    EXPECT_EQ(NewServer(settings, parts)->ListenAndServe().Text(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace mcp
