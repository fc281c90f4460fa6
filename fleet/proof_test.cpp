// Term proofs made the way a master makes them: an authority, master
// certificates (EC P-256 and Ed25519), and signatures over the claim's
// message by the openssl command.
#include <fstream>
#include <map>
#include <string>

#include <openssl/pem.h>

#include <gtest/gtest.h>

#include "fleet/claim.h"
#include "fleet/fence.h"
#include "internal/proc/run.h"
#include "testsupport/pki.h"
#include "testsupport/programs.h"
#include "testsupport/tempdir.h"

namespace fleet {
namespace {

// Standard padded base64, the form in which the claim's headers carry certificates and signatures.
std::string base64(const std::string& bin) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size rather than i < size - 2, which would wrap around for inputs shorter
  // than two bytes.
  for (; i + 2 < bin.size(); i += 3) {
    // Three bytes become one 24-bit group, cut into four 6-bit indexes from the top: "Man" is
    // 0x4D616E, giving 19, 22, 5, 46 and so "TWFu".
    uint32_t g = (uint8_t(bin[i]) << 16) | (uint8_t(bin[i + 1]) << 8) | uint8_t(bin[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(g >> s) & 63];
  }
  // One byte left over fills two characters, the second padded with zero bits: "M" gives "TQ==".
  if (i + 1 == bin.size()) {
    uint32_t g = uint8_t(bin[i]) << 16;
    out += std::string{kAlphabet[(g >> 18) & 63], kAlphabet[(g >> 12) & 63], '=', '='};
  } else if (i + 2 == bin.size()) {
    // Two bytes left over fill three characters: "Ma" gives "TWE=".
    uint32_t g = (uint8_t(bin[i]) << 16) | (uint8_t(bin[i + 1]) << 8);
    out += std::string{kAlphabet[(g >> 18) & 63], kAlphabet[(g >> 12) & 63], kAlphabet[(g >> 6) & 63], '='};
  }
  return out;
}

// The masters' certificates, made once for the suite, with their keys on
// disk for the openssl command to sign with.
class Pki {
 public:
  testsupport::TempDir dir;

  // The issuer must have been added before, since at() throws for an unknown name; an empty issuer
  // passes null to Issue.
  void add(const std::string& name, const testsupport::CertSpec& spec, const std::string& issuer = "") {
    testsupport::Cert c = testsupport::Issue(spec, issuer.empty() ? nullptr : &certs_.at(issuer));
    c.Write(dir.Sub(name + ".pem"), dir.Sub(name + ".key"));
    // Comes after Write because the certificate is moved into the map here.
    certs_.emplace(name, std::move(c));
  }

  // Returns void because the ASSERT macros need it. The program goes in front, so args[1] in the
  // failure message is the openssl subcommand.
  void run(std::vector<std::string> args) {
    args.insert(args.begin(), testsupport::Program("openssl"));
    // Running inside dir lets sign pass bare file names such as "m1ec.key".
    auto out = proc::Run({.argv = args, .dir = dir.path()});
    ASSERT_TRUE(out.ok()) << out.error().Text();
    ASSERT_EQ(out->exit_code, 0) << args[1] << ": " << out->output;
  }

  // The signature of key `name` over the claim's message, as its master sends it.
  std::string sign(const std::string& name, const std::string& master, uint64_t term, bool ed25519) {
    // The files msg and sig are overwritten by each call, so two signatures cannot be made at the
    // same time.
    dir.Write("msg", TermClaimMessage(master, term));
    if (ed25519) {
      // With -rawin the command takes the message itself rather than a digest, matching the
      // one-shot Ed25519 check in verifySignature.
      run({"pkeyutl", "-sign", "-inkey", name + ".key", "-rawin", "-in", "msg", "-out", "sig"});
    } else {
      // Hashes with SHA-256 as the EC branch of verifySignature does. The RSA case signs this way
      // too.
      run({"dgst", "-sha256", "-sign", name + ".key", "-out", "sig", "msg"});
    }
    return base64(dir.Read("sig"));
  }

  std::string der(const std::string& name) { return base64(certs_.at(name).DER()); }

  // A store that trusts just the named certificate. The store takes its own reference, so certs_
  // keeps its copy.
  ossl::X509StorePtr pool(const std::string& name) {
    ossl::X509StorePtr store(X509_STORE_new());
    X509_STORE_add_cert(store.get(), certs_.at(name).cert.get());
    return store;
  }

 private:
  std::map<std::string, testsupport::Cert> certs_;
};

// The Pki is shared by the suite because keys and certificates are costly to make, while dir is
// new for each test, so no test sees a term another one recorded.
class Proof : public ::testing::Test {
 public:
  // Public and static so that byKey and the ProofNotRequired test, which are outside the fixture,
  // can build claims too.
  static FleetClaim claim(const std::string& master, uint64_t term, const std::string& chain,
                          const std::string& sig) {
    std::map<std::string, std::string> h = {{"Quorvane-Fleet-Master", master},
                                            {"Quorvane-Fleet-Term", std::to_string(term)},
                                            {"Quorvane-Fleet-Term-Cert", chain},
                                            {"Quorvane-Fleet-Term-Signature", sig}};
    // A name that is not in the map yields an empty value, just as the lookup in the NoProof case
    // does.
    return FleetClaimFrom([&](std::string_view name) -> std::string_view { return h[std::string(name)]; });
  }

 protected:
  // ProofRefusal inherits this, so it runs once for each of the two suites, and TearDownTestSuite
  // deletes the Pki after each. Issuers are added before the certificates they sign.
  static void SetUpTestSuite() {
    pki = new Pki;
    using testsupport::KeyType;
    const std::vector<std::pair<std::string, std::string>> master = {{"CN", "m1"}, {"OU", "master"}};
    pki->add("masters", {.subject = {{"CN", "masters"}}, .ca = true});
    pki->add("stranger", {.subject = {{"CN", "stranger"}}, .ca = true});
    pki->add("inter", {.subject = {{"CN", "fleet intermediate"}}, .serial = 99, .ca = true}, "masters");
    // Carries two units, so a passing claim shows that "master" is looked for among all of them
    // and not just in the first.
    pki->add("m1ec",
             {.subject = {{"CN", "m1"}, {"OU", "fleet"}, {"OU", "master"}}, .serial = 2, .eku = "clientAuth"},
             "masters");
    pki->add("m1ed", {.subject = master, .serial = 3, .key = KeyType::kEd25519, .eku = "clientAuth"},
             "masters");
    pki->add("m1sub", {.subject = master, .serial = 4, .eku = "clientAuth"}, "inter");
    pki->add("m1plain", {.subject = {{"CN", "m1"}, {"OU", "fleet"}}, .serial = 5, .eku = "clientAuth"},
             "masters");
    // From here on each certificate differs from a good one in a single respect: its usage, its
    // key type or its issuer. The subject stays that of m1, so the name check cannot be what
    // refuses it.
    pki->add("m1server", {.subject = master, .serial = 6, .eku = "serverAuth"}, "masters");
    pki->add("m1rsa", {.subject = master, .serial = 7, .key = KeyType::kRSA2048, .eku = "clientAuth"},
             "masters");
    pki->add("m1stranger", {.subject = master, .serial = 8, .eku = "clientAuth"}, "stranger");
  }
  static void TearDownTestSuite() { delete pki; }
  static Pki* pki;

  testsupport::TempDir dir;

  // Trusts only the "masters" root; "inter" is left out, so a certificate it issued passes only if
  // the claim brings "inter" along.
  std::shared_ptr<TermFence> fence() {
    auto f = OpenTermFence(dir.Sub("host.json"));
    EXPECT_TRUE(f.ok()) << f.error().Text();
    (*f)->RequireProof(pki->pool("masters"));
    return *f;
  }
};

Pki* Proof::pki = nullptr;

// The terms rise from 5 to 7 on one fence, and the last check shows that the newest proven term
// was recorded.
TEST_F(Proof, SignedClaimsPass) {
  auto f = fence();
  EXPECT_TRUE(f->Authenticated());
  auto ec = f->Check(claim("m1", 5, pki->der("m1ec"), pki->sign("m1ec", "m1", 5, false)));
  EXPECT_FALSE(ec) << ec.Text();
  auto ed = f->Check(claim("m1", 6, pki->der("m1ed"), pki->sign("m1ed", "m1", 6, true)));
  EXPECT_FALSE(ed) << ed.Text();
  // The leaf comes first and its issuer second, separated by a comma; this is the order
  // verifyClaim reads Chain in.
  auto chained = f->Check(
      claim("m1", 7, pki->der("m1sub") + ", " + pki->der("inter"), pki->sign("m1sub", "m1", 7, false)));
  EXPECT_FALSE(chained) << chained.Text();
  EXPECT_EQ(f->State().term, 7u);
}

struct Unproven {
  std::string name;
  // A function rather than a ready claim, because the parameters are built before SetUpTestSuite
  // has made the Pki; the test body calls it once pki exists.
  std::function<FleetClaim(Pki&)> make;
  std::string why;  // the reason, or its beginning
};

class ProofRefusal : public Proof, public ::testing::WithParamInterface<Unproven> {};

TEST_P(ProofRefusal, Refused) {
  auto f = fence();
  auto err = f->Check(GetParam().make(*pki));
  ASSERT_TRUE(err);
  const mcp::FencedRefusal* fenced = mcp::AsFenced(err);
  ASSERT_NE(fenced, nullptr) << err.Text();
  EXPECT_EQ(fenced->Fields().at("code"), "unproven_term");
  // Only the beginning is compared, since some reasons end in text from the X.509 library that the
  // cases do not pin down.
  std::string want = "refused: the master's term claim is not proven: " + GetParam().why;
  EXPECT_EQ(err.Text().substr(0, want.size()), want) << err.Text();
  // The fence file is new, so a term of 0 means that the refused claim, which named term 5, left
  // no trace.
  EXPECT_EQ(f->State().term, 0u) << "an unproven claim records nothing";
}

// The signature is made with the certificate's own key over exactly the claimed master and term,
// so it is good, and a refusal must come from the certificate.
FleetClaim byKey(Pki& p, const std::string& cert, const std::string& master, bool ed25519 = false) {
  return Proof::claim(master, 5, p.der(cert), p.sign(cert, master, 5, ed25519));
}

// Each case gets past the checks that come before the one it aims at. The RSA certificate, for
// example, chains and names m1, so only its key type is left to refuse it.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProofRefusal,
    ::testing::Values(
        Unproven{"NoProof",
                 [](Pki&) {
                   return FleetClaimFrom([](std::string_view n) -> std::string_view {
                     return n == "Quorvane-Fleet-Term" ? "5" : n == "Quorvane-Fleet-Master" ? "m1" : "";
                   });
                 },
                 "it carries no certificate and signature (Quorvane-Fleet-Term-Cert)"},
        Unproven{"SignedForAnotherTerm",
                 [](Pki& p) { return Proof::claim("m1", 5, p.der("m1ec"), p.sign("m1ec", "m1", 4, false)); },
                 "its signature does not verify"},
        Unproven{"Ed25519SignedForAnotherMaster",
                 [](Pki& p) { return Proof::claim("m1", 5, p.der("m1ed"), p.sign("m1ed", "m2", 5, true)); },
                 "its signature does not verify"},
        Unproven{"OtherMastersCertificate", [](Pki& p) { return byKey(p, "m1ec", "m2"); },
                 "its certificate is not a master certificate for m2"},
        Unproven{"NoMasterUnit", [](Pki& p) { return byKey(p, "m1plain", "m1"); },
                 "its certificate is not a master certificate for m1"},
        Unproven{"OtherAuthority", [](Pki& p) { return byKey(p, "m1stranger", "m1"); },
                 "its certificate does not chain to the masters' authority: "},
        Unproven{"IntermediateMissing", [](Pki& p) { return byKey(p, "m1sub", "m1"); },
                 "its certificate does not chain to the masters' authority: "},
        Unproven{"ServerCertificate", [](Pki& p) { return byKey(p, "m1server", "m1"); },
                 // (the reason's words are the X.509 library's)
                 "its certificate does not chain to the masters' authority: "},
        Unproven{"RSAKey", [](Pki& p) { return byKey(p, "m1rsa", "m1"); },
                 "its certificate's key is neither ECDSA nor Ed25519"},
        Unproven{"NotACertificate", [](Pki&) { return Proof::claim("m1", 5, "QUJD", "c2ln"); },
                 "its certificate cannot be read"},
        Unproven{"BadIntermediate",
                 [](Pki& p) {
                   // The leaf is readable and properly signed; the second entry is valid base64
                   // but no certificate, so the claim fails while the chain is being read, before
                   // any path is built.
                   return Proof::claim("m1", 5, p.der("m1sub") + ",QUJD", p.sign("m1sub", "m1", 5, false));
                 },
                 "a certificate in its chain cannot be read"}),
    [](const auto& info) { return info.param.name; });

// Term 5 is already recorded when the second claim repeats it with a signature made over term 4.
// The refusal shows that a known term does not let a claim skip its proof.
TEST_F(Proof, RecordedTermIsStillProven) {
  auto f = fence();
  ASSERT_FALSE(f->Check(claim("m1", 5, pki->der("m1ec"), pki->sign("m1ec", "m1", 5, false))));
  auto err = f->Check(claim("m1", 5, pki->der("m1ec"), pki->sign("m1ec", "m1", 4, false)));
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("its signature does not verify"), std::string::npos) << err.Text();
}

// RequireProof is not called on this fence, so the same bytes that the NotACertificate case sees
// refused are accepted here.
TEST(ProofNotRequired, ClaimsAreTakenOnTheirWord) {
  testsupport::TempDir dir;
  auto f = OpenTermFence(dir.Sub("host.json"));
  ASSERT_TRUE(f.ok());
  EXPECT_FALSE((*f)->Authenticated());
  // The proof's form is checked, never its content.
  FleetClaim c = Proof::claim("m1", 5, "QUJD", "c2ln");
  // Makes sure the claim is well formed, so that the acceptance below says something about the
  // proof and not about parsing.
  ASSERT_EQ(c.Malformed, "");
  EXPECT_FALSE((*f)->Check(c));
}

}  // namespace
}  // namespace fleet
