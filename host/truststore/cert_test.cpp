#include "host/truststore/cert.h"

#include <cctype>
#include <chrono>

#include <gtest/gtest.h>

#include "host/truststore/testing/certs.h"
#include "internal/base/text.h"

namespace truststore {
namespace {

using testing::KeyKind;
using testing::Make;
using testing::Shape;

TEST(Fingerprint, IsWhatOpenSSLPrintsAndWhatCallersMayType) {
  auto ca = Make(Shape{});
  testsupport::TempDir dir;
  dir.Write("c.pem", ca.pem);
  auto [code, out] = testing::OpenSSL({"x509", "-noout", "-fingerprint", "-sha256", "-in", dir.Sub("c.pem")});
  ASSERT_EQ(code, 0) << out;
  std::string fp = Fingerprint(ca.cert);
  ASSERT_EQ(fp.size(), 95u);
  EXPECT_EQ("sha256 Fingerprint=" + fp, std::string(base::TrimSpace(out)));

  std::string digits;
  for (char c : fp) {
    if (c != ':') digits += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  EXPECT_EQ(UntrustID(ca.cert), digits.substr(0, 16));

  std::vector<std::string> typed = {
      fp,
      digits,
      " \t" + fp + "\n",
      digits.substr(0, 10) + " " + digits.substr(10, 20) + "-" + digits.substr(30),
      "-" + fp + ":",
  };
  for (const auto& t : typed) {
    auto got = NormalizeFingerprint(t);
    ASSERT_TRUE(got.ok()) << t << ": " << got.error().Text();
    EXPECT_EQ(*got, fp) << t;
  }
}

TEST(NormalizeFingerprint, RefusesWhatIsNoSHA256) {
  const std::string d64(64, 'a');
  std::vector<std::string> refused = {
      d64.substr(1),
      d64 + "a",
      "0x" + d64.substr(2),
      std::string(40, 'b'),
      d64.substr(0, 32) + "\t" + d64.substr(32),
      d64.substr(0, 62) + "zz",
      "",
  };
  for (const auto& t : refused) {
    auto got = NormalizeFingerprint(t);
    ASSERT_FALSE(got.ok()) << t;
    EXPECT_EQ(got.error().Text(),
              "fingerprint: " + base::QuoteN(t, 120) + " is not a SHA-256 (64 hex digits, colons allowed)");
  }
  // A hostile text is echoed only in part.
  auto got = NormalizeFingerprint(std::string(500, 'x'));
  EXPECT_EQ(got.error().Text(), "fingerprint: \"" + std::string(120, 'x') +
                                    "\" is not a SHA-256 (64 hex digits, colons allowed)");
}

TEST(WeakKey, AcceptsOnlyStrongKinds) {
  struct Case {
    std::string name;
    KeyKind kind;
    int bits;
    std::string want;  // empty: accepted
  };
  std::vector<Case> cases = {
      {"rsa2047", KeyKind::RSA, 2047,
       "an RSA key of 2047 bits is too short; 2048 bits is the least accepted"},
      {"rsa1024", KeyKind::RSA, 1024,
       "an RSA key of 1024 bits is too short; 2048 bits is the least accepted"},
      {"rsa2048", KeyKind::RSA, 2048, ""},
      {"p224", KeyKind::P224, 0, "an ECDSA key on curve P-224 is not accepted; use P-256, P-384 or P-521"},
      {"p256", KeyKind::P256, 0, ""},
      {"p521", KeyKind::P521, 0, ""},
      {"ed25519", KeyKind::Ed25519, 0, ""},
      {"dsa", KeyKind::DSA, 0,
       "a key of this kind (DSA or another) is not accepted; use RSA of 2048 bits or more, ECDSA or Ed25519"},
  };
  for (const auto& c : cases) {
    Shape shape;
    shape.key = c.kind;
    shape.rsaBits = c.bits;
    shape.md = c.kind == KeyKind::DSA ? EVP_sha256() : nullptr;
    auto m = Make(shape);
    EXPECT_EQ(WeakKey(X509_get0_pubkey(m.cert.get())), c.want) << c.name;
  }
  EXPECT_NE(WeakKey(nullptr), "");
}

TEST(SelfSigned, AsksTheCertificatesOwnKey) {
  auto root = Make(testing::CA("Root"));
  EXPECT_TRUE(SelfSigned(root.cert));
  EXPECT_TRUE(IsAuthority(root.cert));

  // Same name on both sides, but another key signed it.
  auto other = Make(testing::CA("Root"));
  auto impostor = Make(testing::CA("Root"), &other);
  EXPECT_EQ(impostor.cert.RawIssuer(), impostor.cert.RawSubject());
  EXPECT_FALSE(SelfSigned(impostor.cert));

  // An old root signed with MD5 is still its own signer.
  Shape md5 = testing::CA("Old Root");
  md5.key = KeyKind::RSA;
  md5.md = EVP_md5();
  EXPECT_TRUE(SelfSigned(Make(md5).cert));

  auto leaf = Make(testing::Leaf("leaf"), &root);
  EXPECT_FALSE(SelfSigned(leaf.cert));
  EXPECT_FALSE(IsAuthority(leaf.cert));
  auto intermediate = Make(testing::CA("Intermediate"), &root);
  EXPECT_TRUE(IsAuthority(intermediate.cert));
  auto selfSignedLeaf = Make(testing::Leaf("self"));
  EXPECT_TRUE(IsAuthority(selfSignedLeaf.cert));
}

TEST(ParseCertsPEM, WalksCertificateBlocksOnly) {
  auto a = Make(testing::CA("A"));
  auto b = Make(testing::CA("B"));
  std::string key = "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIGZha2U=\n-----END PRIVATE KEY-----\n";
  auto both = ParseCertsPEM("comment line\n" + a.pem + key + "\n" + b.pem + "trailer");
  ASSERT_FALSE(both.err) << both.err.Text();
  ASSERT_EQ(both.certs.size(), 2u);
  EXPECT_EQ(both.certs[0].DER(), a.cert.DER());
  EXPECT_EQ(both.certs[1].DER(), b.cert.DER());

  std::string broken = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  auto partial = ParseCertsPEM(a.pem + broken + b.pem);
  EXPECT_TRUE(partial.err);
  ASSERT_EQ(partial.certs.size(), 1u);
  EXPECT_EQ(partial.certs[0].DER(), a.cert.DER());

  auto none = ParseCertsPEM("no blocks here");
  EXPECT_FALSE(none.err);
  EXPECT_TRUE(none.certs.empty());
  EXPECT_EQ(CertPEM({}), "");
  EXPECT_EQ(CertPEM({a.cert, b.cert}), a.pem + b.pem);
}

// A bundle of BEGIN lines that never close is walked once: each candidate
// used to search on to the next END line, so a mebibyte of them took
// seconds, squared in its length. A second is a wide margin over the walk.
TEST(ParseCertsPEM, BeginLinesThatNeverCloseCostTheirLengthOnce) {
  auto a = Make(testing::CA("A"));
  std::string flood;
  while (flood.size() < (1u << 20)) flood += "-----BEGIN CERTIFICATE-----\n";
  for (const auto& text : {flood, flood + "@@\n-----END CERTIFICATE-----\n", flood + a.pem}) {
    const auto start = std::chrono::steady_clock::now();
    auto got = ParseCertsPEM(text);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_FALSE(got.err) << got.err.Text();
    EXPECT_EQ(got.certs.size(), text.ends_with(a.pem) ? 1u : 0u);
  }
}

}  // namespace
}  // namespace truststore
