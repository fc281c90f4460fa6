/*
 * Tests the certificate and key helpers on material made while the tests run, largely by the
 * openssl tool, so the expected answers do not come from the code under test. Two parameterized
 * suites carry the rules: Keys makes one key per row and checks its description and verdict, and
 * Signatures checks name, self-signed test, signed-by test and verdict together. The rows of
 * Signatures share one set of certificates, which signedSet builds on first use. The other tests
 * cover the fingerprint's format, the remembered self-signed answers and key matching.
 */
#include "pki/checks.h"

#include <gtest/gtest.h>

#include "pki/material.h"
#include "pki/testing/workdir.h"
#include "testsupport/pki.h"

namespace pki {
namespace {

using testing::Workdir;

// Compares with openssl's own fingerprint first, then checks the shape by itself, so a failure
// shows whether the digest or the format moved.
TEST(Checks, FingerprintEqualsOpenSSL) {
  Workdir w;
  testing::MakeChain(w);
  for (const char* f : {"root.pem", "inter.pem", "leaf.pem"}) {
    std::string out = w.OpenSSL({"x509", "-in", f, "-noout", "-fingerprint", "-sha256"});
    // openssl prints a label, "=" and then the digits; only what follows the "=" is compared.
    std::string want = out.substr(out.find('=') + 1);
    while (!want.empty() && want.back() == '\n') want.pop_back();
    std::string fp = Fingerprint(testing::CertOf(w.Read(f)));
    EXPECT_EQ(fp, want) << f;
    // 32 pairs make 64 digits, and the 31 colons between them bring it to 95.
    ASSERT_EQ(fp.size(), 95u);
    for (size_t i = 0; i < fp.size(); ++i) {
      // With two digits and a colon per group, the colons sit at 2, 5, 8 and so on up to 92.
      if (i % 3 == 2) {
        EXPECT_EQ(fp[i], ':');
      } else {
        EXPECT_TRUE((fp[i] >= '0' && fp[i] <= '9') || (fp[i] >= 'A' && fp[i] <= 'F')) << fp;
      }
    }
  }
}

// One row of the Keys suite: how openssl makes the key, and the exact texts KeyDescription and
// WeakKey must give for it.
struct KeyCase {
  std::string name;
  std::vector<std::string> genpkey;  // arguments after genpkey
  std::string description;
  std::string weak;  // "" when accepted
};

class Keys : public ::testing::TestWithParam<KeyCase> {};

TEST_P(Keys, DescribeAndJudge) {
  const auto& c = GetParam();
  Workdir w;
  std::vector<std::string> args = {"genpkey"};
  args.insert(args.end(), c.genpkey.begin(), c.genpkey.end());
  args.insert(args.end(), {"-out", "k.pem"});
  w.OpenSSL(args);
  auto raw = w.Read("k.pem");
  // Keys that cannot sign are refused by the reader; judge their public half.
  w.OpenSSL({"pkey", "-in", "k.pem", "-pubout", "-out", "pub.pem"});
  // d2i_PUBKEY reads a DER SubjectPublicKeyInfo, so the PEM public key is converted first.
  w.OpenSSL({"pkey", "-pubin", "-in", "pub.pem", "-outform", "DER", "-out", "pub.der"});
  std::string der = w.Read("pub.der");
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  ossl::EVPPKeyPtr pub(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  // Stops here when the key did not parse; otherwise a null key would go on to be described as
  // "nil" and hide the cause.
  ASSERT_TRUE(pub);
  EXPECT_EQ(KeyDescription(pub.get()), c.description);
  EXPECT_EQ(WeakKey(pub.get()), c.weak);
}

// The rows sit on both sides of each rule. 2047 and 2048 bits straddle the RSA minimum; P-224 has
// a NIST name and is still refused; secp256k1 has no NIST name and shows its own; X25519 falls
// through to the last sentence of WeakKey. The row's name becomes part of the test's name, so it
// must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Checks, Keys,
    ::testing::Values(
        KeyCase{"rsa2047",
                {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2047"},
                "RSA 2047",
                "an RSA key of 2047 bits is too short; 2048 bits is the least accepted"},
        KeyCase{"rsa2048", {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"}, "RSA 2048", ""},
        KeyCase{"p224",
                {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-224"},
                "ECDSA P-224",
                "an ECDSA key on curve P-224 is not accepted; use P-256, P-384 or P-521"},
        KeyCase{"p256", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"}, "ECDSA P-256", ""},
        KeyCase{"p521", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-521"}, "ECDSA P-521", ""},
        KeyCase{"secp256k1",
                {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:secp256k1"},
                "ECDSA secp256k1",
                "an ECDSA key on curve secp256k1 is not accepted; use P-256, P-384 or P-521"},
        KeyCase{"ed25519", {"-algorithm", "ED25519"}, "Ed25519", ""},
        KeyCase{"x25519",
                {"-algorithm", "X25519"},
                "X25519",
                "a X25519 key is not accepted; use RSA of 2048 bits or more, ECDSA or Ed25519"}),
    [](const auto& info) { return info.param.name; });

// Certificates signed with each kind of algorithm, by openssl.
struct Signed {
  // Holds the key and certificate files, which child reads again as the parent's while the set is
  // being built.
  Workdir w;
  Cert sha1Root, sha1Inter, md5Root, md5Inter, dsaRoot, dsaInter, ecRoot, ecInter, edRoot, pssRoot;
};

// The static initializer runs once, on the first call, so the slow openssl runs are not repeated
// for each row in the same process. The set is never deleted and the reference stays valid until
// the process ends.
const Signed& signedSet() {
  static const Signed* s = [] {
    auto* s = new Signed;
    const Workdir& w = s->w;
    w.Write("ca.ext", "basicConstraints=critical,CA:TRUE\n");
    auto root = [&](const std::string& name, std::vector<std::string> keyArgs, const std::string& md) {
      std::vector<std::string> args = {"req",         "-x509", "-nodes",      "-keyout",
                                       name + ".key", "-out",  name + ".pem", "-subj",
                                       "/CN=" + name, "-days", "30"};
      args.insert(args.end(), keyArgs.begin(), keyArgs.end());
      // Left out for Ed25519, whose signature scheme fixes its own hash.
      if (!md.empty()) args.push_back("-" + md);
      w.OpenSSL(args);
      return testing::CertOf(w.Read(name + ".pem"));
    };
    // The child's own key is P-256 whatever the parent's is. The signature algorithm comes from
    // the parent's key and md: dsainter holds an EC key but is signed with DSA-SHA256.
    auto child = [&](const std::string& name, const std::string& parent, const std::string& md) {
      w.OpenSSL({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                 name + ".key", "-out", name + ".csr", "-subj", "/CN=" + name});
      std::vector<std::string> args = {"x509",
                                       "-req",
                                       "-in",
                                       name + ".csr",
                                       "-CA",
                                       parent + ".pem",
                                       "-CAkey",
                                       parent + ".key",
                                       "-CAcreateserial",
                                       "-days",
                                       "30",
                                       "-extfile",
                                       "ca.ext",
                                       "-out",
                                       name + ".pem"};
      if (!md.empty()) args.push_back("-" + md);
      w.OpenSSL(args);
      return testing::CertOf(w.Read(name + ".pem"));
    };
    // The DSA root's -newkey argument names this parameter file, so it has to exist before that
    // root is made. Each root likewise comes before the child it signs.
    w.OpenSSL({"genpkey", "-genparam", "-algorithm", "DSA", "-pkeyopt", "dsa_paramgen_bits:2048", "-out",
               "dsa.param"});
    s->sha1Root = root("sha1root", {"-newkey", "rsa:2048"}, "sha1");
    s->sha1Inter = child("sha1inter", "sha1root", "sha1");
    s->md5Root = root("md5root", {"-newkey", "rsa:2048"}, "md5");
    s->md5Inter = child("md5inter", "md5root", "md5");
    s->dsaRoot = root("dsaroot", {"-newkey", "dsa:dsa.param"}, "sha256");
    s->dsaInter = child("dsainter", "dsaroot", "sha256");
    s->ecRoot = root("ecroot", {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-384"}, "sha384");
    s->ecInter = child("ecinter", "ecroot", "sha384");
    s->edRoot = root("edroot", {"-newkey", "ed25519"}, "");
    // The digest-long salt gives 32 bytes for SHA-256, the length pssHash requires; with another
    // length the certificate would have no signature name.
    s->pssRoot =
        root("pssroot",
             {"-newkey", "rsa:2048", "-sigopt", "rsa_padding_mode:pss", "-sigopt", "rsa_pss_saltlen:digest"},
             "sha256");
    return s;
  }();
  return *s;
}

// Whether a certificate signs itself is remembered by its bytes: a copy
// with one byte of its signature changed, and one that names itself as
// issuer but was signed by another key, are still judged on their own, each
// time they are asked about.
TEST(SelfSignedMemory, EachCertificateIsJudgedByItsOwnBytes) {
  auto root = testsupport::Issue({.subject = {{"CN", "Memory Root"}}, .ca = true});
  auto other = testsupport::Issue({.subject = {{"CN", "Other"}}, .ca = true});
  // Shares root's subject and is issued by it, so its issuer and subject are equal and only the
  // signature check can tell that it did not sign itself.
  auto namesItself = testsupport::Issue({.subject = {{"CN", "Memory Root"}}, .ca = true}, &root);
  std::string tampered = root.DER();
  tampered[tampered.size() - 2] ^= 0x01;  // inside the signature, the last member
  // Parses afresh at each call, so nothing can hang on a particular Cert object. A parse failure
  // is recorded as a test failure, because the empty Cert returned then would also make SelfSigned
  // false.
  auto parsed = [](const std::string& der) {
    auto c = ParseCertDER(der);
    EXPECT_TRUE(c.ok()) << c.error().Text();
    return c.ok() ? *c : Cert();
  };
  // The first round verifies and fills the memory, and the second is answered from it, for true
  // and false answers alike.
  for (int round = 0; round < 2; ++round) {
    EXPECT_TRUE(SelfSigned(parsed(root.DER()))) << round;
    EXPECT_FALSE(SelfSigned(parsed(tampered))) << round;
    EXPECT_FALSE(SelfSigned(parsed(namesItself.DER()))) << round;
    EXPECT_TRUE(SelfSigned(parsed(other.DER()))) << round;
  }
}

struct SigCase {
  std::string name;
  // Functions rather than certificates, so that openssl runs when a test asks for them and not
  // while the rows are being registered.
  std::function<Cert()> cert;
  std::function<Cert()> issuer;
  std::string signature;
  // Kept apart from signedByIssuer because the two differ for md5_root: SelfSigned makes an
  // exception for MD5, and SignedBy does not.
  bool selfSigned;
  bool signedByIssuer;
  std::string weak;
};

class Signatures : public ::testing::TestWithParam<SigCase> {};

TEST_P(Signatures, NameJudgeAndVerify) {
  const auto& c = GetParam();
  Cert cert = c.cert(), issuer = c.issuer();
  EXPECT_EQ(SignatureName(cert), c.signature);
  EXPECT_EQ(SelfSigned(cert), c.selfSigned);
  EXPECT_EQ(SignedBy(cert, issuer), c.signedByIssuer);
  EXPECT_EQ(WeakSignature(cert), c.weak);
}

// Each root is paired with itself as issuer. The accepted SHA-1 root and the refused SHA-1
// intermediate show that WeakSignature spares only what SelfSigned confirms, and the DSA root is
// refused for want of that. ecdsa_wrong_issuer fails on the names, before a signature is looked
// at.
INSTANTIATE_TEST_SUITE_P(
    Checks, Signatures,
    ::testing::Values(
        SigCase{"sha1_root", [] { return signedSet().sha1Root; }, [] { return signedSet().sha1Root; },
                "SHA1-RSA", true, true, ""},
        SigCase{"sha1_intermediate", [] { return signedSet().sha1Inter; },
                [] { return signedSet().sha1Root; }, "SHA1-RSA", false, true,
                "signed with SHA1-RSA, which is no longer accepted"},
        SigCase{"md5_root", [] { return signedSet().md5Root; }, [] { return signedSet().md5Root; }, "MD5-RSA",
                true, false, ""},
        SigCase{"md5_intermediate", [] { return signedSet().md5Inter; }, [] { return signedSet().md5Root; },
                "MD5-RSA", false, false, "signed with MD5-RSA, which is no longer accepted"},
        SigCase{"dsa_root", [] { return signedSet().dsaRoot; }, [] { return signedSet().dsaRoot; },
                "DSA-SHA256", false, false, "signed with DSA-SHA256, which is no longer accepted"},
        SigCase{"dsa_intermediate", [] { return signedSet().dsaInter; }, [] { return signedSet().dsaRoot; },
                "DSA-SHA256", false, false, "signed with DSA-SHA256, which is no longer accepted"},
        SigCase{"ecdsa_intermediate", [] { return signedSet().ecInter; }, [] { return signedSet().ecRoot; },
                "ECDSA-SHA384", false, true, ""},
        SigCase{"ecdsa_wrong_issuer", [] { return signedSet().ecInter; }, [] { return signedSet().sha1Root; },
                "ECDSA-SHA384", false, false, ""},
        SigCase{"ed25519_root", [] { return signedSet().edRoot; }, [] { return signedSet().edRoot; },
                "Ed25519", true, true, ""},
        SigCase{"rsapss_root", [] { return signedSet().pssRoot; }, [] { return signedSet().pssRoot; },
                "SHA256-RSAPSS", true, true, ""}),
    [](const auto& info) { return info.param.name; });

// The intermediate's key is a valid key that belongs to another certificate, so it tests the
// comparison itself; the empty Key tests the early return.
TEST(Checks, KeyMatches) {
  Workdir w;
  testing::MakeChain(w);
  Cert leaf = testing::CertOf(w.Read("leaf.pem"));
  auto own = ParseKeyPEM(w.Read("leaf.key"));
  auto other = ParseKeyPEM(w.Read("inter.key"));
  ASSERT_TRUE(own.ok() && other.ok());
  EXPECT_TRUE(KeyMatches(leaf, *own));
  EXPECT_FALSE(KeyMatches(leaf, *other));
  EXPECT_FALSE(KeyMatches(leaf, Key()));
}

}  // namespace
}  // namespace pki
