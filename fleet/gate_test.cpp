// The fleet gate: the master's transport read from a verified chain, the
// check of a claim against it and then against the fence, and the same over
// a real TLS server with the masters' authority asked for in handshakes.
#include "fleet/gate.h"

#include <gtest/gtest.h>

#include "fleet/claim.h"
#include "fleet/master.h"
#include "internal/ossl/x509.h"
#include "mcp/fenced.h"
#include "testsupport/logcapture.h"
#include "testsupport/mcpserver.h"
#include "testsupport/pki.h"
#include "testsupport/tempdir.h"

namespace fleet {
namespace {

using testsupport::Client;
using testsupport::Headers;
using testsupport::TestServer;
using testsupport::TLS;

// The masters' authority, its certificates, a stranger's and the server's
// pair, made once.
struct PKI : testsupport::CertFiles {
  // The two authorities come before the certificates they sign, because members are initialised in
  // this order.
  testsupport::Cert masters = testsupport::Authority("Fleet Masters CA");
  testsupport::Cert other = testsupport::Authority("Other CA");
  testsupport::Cert m1 = testsupport::MasterCert(masters, "master", "m1", 1000);
  testsupport::Cert ops = testsupport::MasterCert(masters, "ops", "ops1", 1001);
  // The right authority and the right unit, but a name with an underscore, which is no host name
  // label.
  testsupport::Cert underscore = testsupport::MasterCert(masters, "master", "m_1", 1002);
  // The same unit, name and serial as m1, so the signing authority is what tells the two apart.
  testsupport::Cert otherM1 = testsupport::MasterCert(other, "master", "m1", 1000);
  // Certificates that a server or client loads by name are added here. The other authority and the
  // underscore certificate are used straight from memory and need no files.
  PKI() {
    Add("masters", masters, false);
    Add("m1", m1);
    Add("ops", ops);
    Add("other-m1", otherM1);
    Add("srv", testsupport::ServerCert("agent-one"));
  }
};

// Made at the first call, so the keys are not generated before a test needs them, and never
// deleted, so references to it stay good until the process ends.
const PKI& pki() {
  static PKI* p = new PKI;
  return *p;
}

// The term comes first here and the master second. Both are strings, so swapped arguments would
// still compile and give a malformed claim. The names are matched exactly, which relies on
// FleetClaimFrom asking for these very spellings.
mcp::FleetClaim claim(const std::string& term, const std::string& master) {
  return FleetClaimFrom([&](std::string_view name) -> std::string_view {
    if (name == "Quorvane-Fleet-Term") return term;
    if (name == "Quorvane-Fleet-Master") return master;
    return {};
  });
}

// Gives "" for an error that is not a fence refusal, so comparing with a code also proves the
// error's type.
std::string codeOf(const base::Error& err) {
  const mcp::FencedRefusal* f = mcp::AsFenced(err);
  return f ? std::string(f->Fields().at("code").as_string()) : "";
}

TEST(Gate, MasterOfAVerifiedChain) {
  const PKI& k = pki();
  ossl::X509StorePtr masters(X509_STORE_new());
  // The text before the first PEM block is skipped, and the count of 1 shows that just the
  // certificate was added.
  ASSERT_EQ(ossl::AddPEMCertificates(masters.get(), "junk first\n" + k.masters.PEM()), 1);
  struct Case {
    std::string name;
    const testsupport::Cert* ca;
    const testsupport::Cert* leaf;
    std::string want;
  };
  // Each refused row breaks one condition: the unit is not a master's, the name is not a label, or
  // the chain ends at an authority outside the pool.
  for (const Case& c : std::vector<Case>{{"master", &k.masters, &k.m1, "m1"},
                                         {"notAMastersUnit", &k.masters, &k.ops, ""},
                                         {"nameIsNoLabel", &k.masters, &k.underscore, ""},
                                         {"anotherAuthority", &k.other, &k.otherM1, ""}}) {
    // The leaf goes first and its authority after it, the order in which a chain is read.
    auto chain = testsupport::Chain({c.leaf, c.ca});
    EXPECT_EQ(MasterOfChain(chain.get(), masters.get(), base::Time::Now()), c.want) << c.name;
  }
}

// The master of a chain a handshake verified: the same answer as a
// verification at that time would give, for a chain ending at the masters'
// authority and for one ending elsewhere, now, before its certificates
// begin and after they end; a chain ending at the masters' authority is
// not verified again (the handshake did that), so one the handshake would
// have refused is not told apart here.
TEST(Gate, MasterOfAChainTheHandshakeVerified) {
  const PKI& k = pki();
  ossl::X509StorePtr masters(X509_STORE_new());
  ASSERT_EQ(ossl::AddPEMCertificates(masters.get(), k.masters.PEM()), 1);
  const base::Time now = base::Time::Now();
  struct Case {
    std::string name;
    std::vector<const testsupport::Cert*> chain;
  };
  for (const Case& c : std::vector<Case>{{"master", {&k.m1, &k.masters}},
                                         {"notAMastersUnit", {&k.ops, &k.masters}},
                                         {"nameIsNoLabel", {&k.underscore, &k.masters}},
                                         {"anotherAuthority", {&k.otherM1, &k.other}}}) {
    auto chain = testsupport::Chain(c.chain);
    // Two hours back lies before the certificates begin and eleven years on lies after they end,
    // so the quicker reading has to look at the dates itself to agree with the full verification.
    for (base::Time at : {now, now.Add(-std::chrono::hours(2)), now.Add(std::chrono::hours(24 * 365 * 11))}) {
      EXPECT_EQ(MasterOfVerifiedChain(chain.get(), masters.get(), at),
                MasterOfChain(chain.get(), masters.get(), at))
          << c.name << " at " << at.sec;
    }
  }
  // The loop only compares two answers with each other and would pass if both were empty
  // throughout; this pins the real name.
  EXPECT_EQ(MasterOfVerifiedChain(testsupport::Chain({&k.m1, &k.masters}).get(), masters.get(), now), "m1");
  // m1's look-alike, signed by the other authority, placed under the masters' certificate. The
  // full verification sees that the signature does not fit, the quicker reading does not, so
  // MasterOfVerifiedChain may be given only a chain that a handshake has accepted. Gate::Read
  // keeps to this by taking it from VerifiedChain.
  auto unverified = testsupport::Chain({&k.otherM1, &k.masters});
  EXPECT_EQ(MasterOfChain(unverified.get(), masters.get(), now), "");
  EXPECT_EQ(MasterOfVerifiedChain(unverified.get(), masters.get(), now), "m1");
}

// One call as Check sees it. The transport is filled in by hand, its first value being whether the
// call came over TLS and its second the master named by the certificate.
struct CheckCase {
  std::string name;
  GateSettings settings;
  mcp::FleetClaim claim;
  mcp::MasterTransport transport;
  std::string want;  // the refusal's text after its common beginning; "" for allowed
};

class GateCheck : public testing::TestWithParam<CheckCase> {};

TEST_P(GateCheck, MastersTransport) {
  const CheckCase& c = GetParam();
  // Without a fence, a call that passes the transport check is allowed at once, so the rows judge
  // the transport alone.
  Gate gate(nullptr, c.settings);
  mcp::Context ctx;
  ctx.claim = c.claim;
  ctx.transport = c.transport;
  base::Error err = gate.Check(ctx);
  if (c.want.empty()) {
    EXPECT_FALSE(err) << err.Text();
    return;
  }
  EXPECT_EQ(codeOf(err), "master_certificate_required");
  EXPECT_EQ(err.Text(),
            "refused: a call from a fleet master must come with that master's client certificate: " + c.want);
}

// The path is never opened in these rows: Check asks only whether a masters' file is set, and
// ClientAuthority, which would read it, is not called.
const GateSettings kMasters{"/etc/masters.pem", false};
const GateSettings kByProxy{"/etc/masters.pem", true};

// With no claim, no masters' file or a proxy that vouches, an empty transport passes. Otherwise
// the claim's name must equal the certificate's, so m2's certificate does not carry m1's call.
// Term x makes a claim malformed but still present, and it is refused for its transport before
// anyone complains about the term.
INSTANTIATE_TEST_SUITE_P(
    Rows, GateCheck,
    testing::Values(
        CheckCase{"noClaim", kMasters, {}, {}, ""},
        CheckCase{"noMastersAuthority", {}, claim("5", "m1"), {}, ""},
        CheckCase{"proxyVouches", kByProxy, claim("5", "m1"), {}, ""},
        CheckCase{
            "plainHTTP",
            kMasters,
            claim("5", "m1"),
            {},
            "this agent serves no TLS itself, and no proxy in front of it is declared to verify the masters' "
            "certificates (mcp.fleetMasterCertByProxy)"},
        CheckCase{"noMasterCertificate",
                  kMasters,
                  claim("5", "m1"),
                  {true, ""},
                  "it presented none, or one the masters' authority did not sign as a master's"},
        CheckCase{"anotherMaster",
                  kMasters,
                  claim("5", "m1"),
                  {true, "m2"},
                  "the certificate is m2's, the call names m1"},
        CheckCase{"ownCertificate", kMasters, claim("5", "m1"), {true, "m1"}, ""},
        CheckCase{
            "malformedClaimIsStillPresent",
            kMasters,
            claim("x", "m1"),
            {},
            "this agent serves no TLS itself, and no proxy in front of it is declared to verify the masters' "
            "certificates (mcp.fleetMasterCertByProxy)"}),
    [](const auto& info) { return info.param.name; });

TEST(Gate, TheFenceRefusesAfterTheTransport) {
  testsupport::TempDir dir;
  auto fence = OpenTermFence(dir.Sub("fence/host.json"));
  ASSERT_TRUE(fence.ok()) << fence.error().Text();
  // No masters' file is set, so each claim goes straight on to the fence.
  Gate gate(*fence, {});
  mcp::Context ctx;
  ctx.claim = claim("5", "m1");
  EXPECT_FALSE(gate.Check(ctx));
  ctx.claim = claim("3", "m2");
  EXPECT_EQ(codeOf(gate.Check(ctx)), "stale_term");
  ctx.claim = claim("x", "m1");
  EXPECT_EQ(codeOf(gate.Check(ctx)), "bad_fleet_claim");
  ctx.claim = {};
  EXPECT_FALSE(gate.Check(ctx)) << "a call without a claim is not fenced";
  // Of the calls above just the first was recorded: the stale, the malformed and the claimless one
  // left term 5 in place.
  EXPECT_EQ((*fence)->State().term, 5u);

  // A second gate over the same fence, this time with a masters' file. The context still has its
  // empty transport, so the claim fails before the fence is asked, although term 9 is newer and
  // would be accepted there.
  Gate both(*fence, kMasters);
  ctx.claim = claim("9", "m1");
  EXPECT_EQ(codeOf(both.Check(ctx)), "master_certificate_required");
  // This is why the transport is checked first. In the other order a call without the certificate
  // could raise the term to 9, and m1's own calls at term 5 would then be refused as stale.
  EXPECT_EQ((*fence)->State().term, 5u) << "a refused transport records no term";
}

const std::string kEcho =
    R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"test.echo","arguments":{"a":1}}})";
const std::string kWho = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"test.who"}})";

// Headers for a tool call. The bearer token is sent with or without a claim, so a refusal in these
// tests comes from the gate and not from a missing login. An empty master leaves out both claim
// headers; otherwise the term is 1.
Headers headers(const std::string& master = "") {
  Headers h{{"Authorization", std::string("Bearer ") + TestServer::kToken},
            {"Content-Type", "application/json"}};
  if (!master.empty()) {
    h.emplace_back("Quorvane-Fleet-Term", "1");
    h.emplace_back("Quorvane-Fleet-Master", master);
  }
  return h;
}

// The settings are captured by value because the function returned runs after this call has ended.
// The gate gets no fence, so the server tests see refusals of the transport only.
TestServer::Configure withGate(GateSettings settings, bool tls) {
  return [settings, tls](mcp::ServerSettings& s, mcp::ServerParts& p) {
    if (tls) {
      s.http.tlsCertFile = pki().crt("srv");
      s.http.tlsKeyFile = pki().key("srv");
    }
    p.fleet = std::make_shared<Gate>(nullptr, settings);
  };
}

TEST(GateServer, AMasterCallsWithItsOwnCertificate) {
  const PKI& k = pki();
  TestServer ts(withGate({k.crt("masters"), false}, true));
  ASSERT_FALSE(ts.listenError()) << ts.listenError().Text();
  Client stranger(ts.addr(), k.as("other-m1"));
  // Status 0 is no HTTP status: the handshake failed and no answer came. A certificate from
  // another authority is turned away there, while a client with no certificate gets through and is
  // judged call by call.
  EXPECT_EQ(stranger.Do("GET", "/healthz", {}).status, 0);

  struct Case {
    std::string name;
    std::string cert;  // "" for none
    std::string claim;
    std::string want;  // "" for a call that runs
  };
  const std::string refusal =
      "refused: a call from a fleet master must come with that master's client certificate: ";
  // The ops certificate is signed by the masters' authority and so passes the handshake, but its
  // unit is not a master's, so the call gets the same sentence as one with no certificate. Without
  // a claim none is needed.
  for (const Case& c : std::vector<Case>{
           {"ownCertificate", "m1", "m1", ""},
           {"anotherMastersCertificate", "m1", "m2", refusal + "the certificate is m1's, the call names m2"},
           {"noCertificate", "", "m1",
            refusal + "it presented none, or one the masters' authority did not sign as a master's"},
           {"notAMaster", "ops", "ops1",
            refusal + "it presented none, or one the masters' authority did not sign as a master's"},
           {"noClaimNoCheck", "", "", ""}}) {
    // A client certificate belongs to the handshake, so each case needs a connection of its own.
    Client conn(ts.addr(), c.cert.empty() ? TLS{} : k.as(c.cert));
    auto r = conn.Do("POST", "/mcp/message", headers(c.claim), kEcho);
    // A refused call is still a good HTTP exchange: the refusal travels inside the tool's result
    // with isError set, so the status is 200 in all the cases.
    EXPECT_EQ(r.status, 200) << c.name;
    if (c.want.empty()) {
      // The quotes are escaped because the tool's output is JSON carried as text within the JSON
      // reply. isError, checked below, belongs to the reply itself and has plain quotes.
      EXPECT_NE(r.body.find(R"(\"a\":1)"), std::string::npos) << c.name << ": " << r.body;
      continue;
    }
    EXPECT_NE(r.body.find(R"(\"code\":\"master_certificate_required\")"), std::string::npos)
        << c.name << ": " << r.body;
    EXPECT_NE(r.body.find(c.want), std::string::npos) << c.name << ": " << r.body;
    EXPECT_NE(r.body.find(R"("isError":true)"), std::string::npos) << c.name;
  }
  // The claim reaches the tool's context.
  Client m1(ts.addr(), k.as("m1"));
  // Shows that the claim read from the headers is passed on to the tool and not used for the check
  // alone.
  auto who = m1.Do("POST", "/mcp/message", headers("m1"), kWho);
  EXPECT_NE(who.body.find(R"(\"claim\":\"m1\")"), std::string::npos) << who.body;
}

TEST(GateServer, OverPlainHTTPOnlyADeclaredProxyVouches) {
  const PKI& k = pki();
  for (bool byProxy : {false, true}) {
    // The masters' file must be a real one even over plain HTTP, since the authority is read at
    // the start whether or not TLS is served.
    TestServer ts(withGate({k.crt("masters"), byProxy}, false));
    auto r = ts.Do("POST", "/mcp/message", headers("m1"), kEcho, true);
    if (byProxy) {
      EXPECT_NE(r.body.find(R"(\"a\":1)"), std::string::npos) << r.body;
    } else {
      EXPECT_NE(r.body.find(
                    "this agent serves no TLS itself, and no proxy in front of it is declared to verify the "
                    "masters' certificates (mcp.fleetMasterCertByProxy)"),
                std::string::npos)
          << r.body;
    }
  }
}

// Shared by the server's start and the direct call of ClientAuthority in the last test, which must
// both give the reader's sentence unchanged. The size named, 1048576 bytes, is 1024 times 1024.
const std::string kMastersRemedy =
    "point mcp.fleetMasterCAFile at a regular file of at most 1048576 bytes that holds the fleet masters' "
    "authority certificates in PEM and that this agent's user can read";

TEST(GateServer, AnUnusableAuthorityStopsTheStart) {
  testsupport::TempDir dir;
  dir.Write("empty.pem", "no certificates here\n");
  for (const auto& [file, want] : std::vector<std::pair<std::string, std::string>>{
           {dir.Sub("missing.pem"),
            "mcp.fleetMasterCAFile " + dir.Sub("missing.pem") + " does not exist; " + kMastersRemedy},
           {dir.Sub("empty.pem"),
            "mcp.fleetMasterCAFile " + dir.Sub("empty.pem") +
                " holds no PEM certificate; point mcp.fleetMasterCAFile at a file that holds the fleet masters' "
                "authority certificates in PEM"}}) {
    // Building the server does not throw; a failed start is kept and read from listenError. TLS is
    // off here, and the bad file stops the start all the same.
    TestServer ts(withGate({file, false}, false));
    EXPECT_EQ(ts.listenError().Text(), want);
  }
}

// An authority in the masters' file that did not sign itself, as a whole
// chain bundle holds, is trusted as an anchor: nothing above it is asked
// about it, its issuer's revocation of it included. Reading the file says
// so once for each such authority, with what to do instead; a file of
// roots alone says nothing.
TEST(Gate, AnAuthorityNotSelfSignedIsCalledOutAsAnAnchor) {
  const PKI& k = pki();
  // An authority signed by the masters' root and so not by itself, which is what the warning looks
  // for.
  testsupport::Cert issuing = testsupport::Issue(
      {.subject = {{"CN", "Fleet Masters Issuing CA"}}, .serial = 7, .ca = true}, &k.masters);
  testsupport::TempDir dir;
  dir.Write("roots.pem", k.masters.PEM() + k.other.PEM());
  // Two authorities in the file but one warning expected: the root beside the issuing authority
  // signed itself and is passed over.
  dir.Write("bundle.pem", issuing.PEM() + k.masters.PEM());
  const std::string warning = "mcp: WARNING mcp.fleetMasterCAFile holds \"Fleet Masters Issuing CA\" (SHA-256 " +
                              ossl::Fingerprint(issuing.cert.get()).substr(0, 12) +
                              "...), an authority that is not self-signed: it is trusted as an anchor, so a chain "
                              "that ends at it is admitted and its issuer's revocation of it is never consulted; "
                              "keep only the self-signed root in mcp.fleetMasterCAFile and have the masters "
                              "present the authorities under it with their certificates, so the root's list in "
                              "mcp.clientCRLDir judges them";
  for (const auto& [file, want] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"roots.pem", {}}, {"bundle.pem", {warning}}}) {
    // A new capture for each file keeps one file's warnings out of the other's list.
    testsupport::LogCapture log;
    Gate gate(nullptr, {dir.Sub(file), false});
    ASSERT_TRUE(gate.ClientAuthority().ok()) << file;
    // The whole list is compared, so the roots must log nothing at all and the bundle must log its
    // warning exactly once.
    EXPECT_EQ(log.Messages(), want) << file;
  }
}

// The masters' file is parsed once: a fence that proves claims already
// holds its authority, and the gate, and through it every handshake, uses
// that very store instead of reading the file again.
TEST(Gate, SharesTheFencesAuthority) {
  const PKI& k = pki();
  testsupport::TempDir dir;
  auto fence = OpenTermFence(dir.Sub("fence/host.json"));
  ASSERT_TRUE(fence.ok()) << fence.error().Text();
  ossl::X509StorePtr masters(X509_STORE_new());
  ASSERT_EQ(ossl::AddPEMCertificates(masters.get(), k.masters.PEM()), 1);
  // Taken before the store is moved into the fence, since masters is null afterwards.
  X509_STORE* held = masters.get();
  (*fence)->RequireProof(std::move(masters));
  // No file of this name is ever written, so a gate that tried to read it would fail at the next
  // step.
  Gate gate(*fence, {dir.Sub("read-by-the-fence.pem"), false});
  auto authority = gate.ClientAuthority();
  ASSERT_TRUE(authority.ok()) << authority.error().Text();
  // The pointers themselves are compared: an equal copy of the authority would not do.
  EXPECT_EQ(authority->get(), held);

  // The counterpart: with no fence to supply the store, a missing file does stop the gate. This
  // shows that the success above came from the fence's store and not from a file check that never
  // happens.
  Gate alone(nullptr, {dir.Sub("missing.pem"), false});
  EXPECT_EQ(alone.ClientAuthority().error().Text(),
            "mcp.fleetMasterCAFile " + dir.Sub("missing.pem") + " does not exist; " + kMastersRemedy);
}

}  // namespace
}  // namespace fleet
