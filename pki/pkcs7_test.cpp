/*
 * Checks the bundle encoder against the openssl tool and the decoder against bundles from the
 * tool, from the encoder and from hand-built DER. The tests share one certificate chain and its
 * working directory, made on first use by chain(), and they leave files there, so a new test needs
 * file names of its own. The table of cases pairs each input with either a certificate count or
 * the refusal text.
 */
#include "pki/pkcs7.h"

#include <functional>

#include <gtest/gtest.h>

#include "pki/der.h"
#include "pki/material.h"
#include "pki/pem.h"
#include "pki/testing/workdir.h"

namespace pki {
namespace {

using testing::Workdir;

// The order of certs matters: tests pick the leaf as certs[0], the intermediate as certs[1] and
// the root as certs[2].
struct Chain {
  Workdir w;
  std::vector<Cert> certs;  // leaf, intermediate, root
};

// Built once, on the first call, and never deleted, so the reference stays good for every test in
// the process.
const Chain& chain() {
  static const Chain* c = [] {
    auto* c = new Chain;
    testing::MakeChain(c->w);
    auto certs = ParseCertsPEM(c->w.Read("chain.pem"));
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this lambda has to
    // return a pointer.
    EXPECT_TRUE(certs.ok());
    c->certs = *certs;
    return c;
  }();
  return *c;
}

// What openssl writes for the same certificates, byte for byte.
TEST(PKCS7, EncodeEqualsOpenSSL) {
  const Chain& c = chain();
  struct Case {
    std::string file;
    std::vector<Cert> certs;
  };
  const Case cases[] = {{"root.pem", {c.certs[2]}}, {"chain.pem", c.certs}};
  for (const auto& k : cases) {
    // With -nocrl the tool reads no revocation list, so its output holds certificates alone, like
    // that of EncodePKCS7.
    c.w.OpenSSL({"crl2pkcs7", "-nocrl", "-certfile", k.file, "-outform", "DER", "-out", "theirs.p7b"});
    auto ours = EncodePKCS7(k.certs);
    ASSERT_TRUE(ours.ok()) << ours.error().Text();
    c.w.Write("ours.p7b", *ours);
    c.w.Shell("cmp ours.p7b theirs.p7b");
    // The round trip compares whole vectors, so a change of order fails as well as a lost
    // certificate.
    auto back = DecodePKCS7(*ours);
    ASSERT_TRUE(back.ok()) << back.error().Text();
    EXPECT_EQ(*back, k.certs) << k.file;
  }
}

TEST(PKCS7, EncodeLayout) {
  auto ours = EncodePKCS7({chain().certs[2]});
  ASSERT_TRUE(ours.ok());
  // SEQUENCE, then the signedData identifier.
  EXPECT_EQ(static_cast<uint8_t>((*ours)[0]), 0x30);
  EXPECT_NE(ours->find(der::EncodeOID("1.2.840.113549.1.7.2")), std::string::npos);
  std::string_view in = *ours;
  auto info = der::Next(in);
  ASSERT_TRUE(info.ok());
  std::string_view body = info->contents;
  ASSERT_TRUE(der::Next(body).ok());
  auto explicit0 = der::Next(body);
  ASSERT_TRUE(explicit0.ok());
  // The tag is explicit, so its contents are a complete SEQUENCE, and one more der::Next is needed
  // to reach the fields.
  std::string_view sdOuter = explicit0->contents;
  auto sd = der::Next(sdOuter);
  ASSERT_TRUE(sd.ok());
  std::string_view fields = sd->contents;
  std::vector<std::string> parts;
  while (!fields.empty()) parts.emplace_back(der::Next(fields)->full);
  // Version, digest algorithms, content info, certificates and signer infos; an absent revocation
  // list leaves no element behind.
  ASSERT_EQ(parts.size(), 5u);
  // The length of 2 is passed because the second byte is zero, where a plain C string would end.
  EXPECT_EQ(parts[1], std::string("\x31\x00", 2));
  EXPECT_EQ(parts[4], std::string("\x31\x00", 2));
  EXPECT_EQ(EncodePKCS7({}).error().Text(), "a PKCS#7 bundle needs at least one certificate");
}

// Unlike the encoder's own output, this bundle has a signer, so the decoder must step over filled
// digest and signer sets. Only the leaf and the intermediate were given to the tool, hence two
// certificates.
TEST(PKCS7, SignedBundleFromCMS) {
  const Chain& c = chain();
  c.w.Write("msg.txt", "hello");
  c.w.OpenSSL({"cms", "-sign", "-in", "msg.txt", "-signer", "leaf.pem", "-inkey", "leaf.key", "-certfile",
               "inter.pem", "-outform", "DER", "-out", "signed.p7"});
  auto certs = DecodePKCS7(c.w.Read("signed.p7"));
  ASSERT_TRUE(certs.ok()) << certs.error().Text();
  // The certificates of a signed message are a DER SET: sorted by encoding.
  ASSERT_EQ(certs->size(), 2u);
  // Which of the two encodings sorts first depends on their bytes, so either order is accepted.
  EXPECT_TRUE(((*certs)[0] == c.certs[0] && (*certs)[1] == c.certs[1]) ||
              ((*certs)[0] == c.certs[1] && (*certs)[1] == c.certs[0]));
}

struct Case {
  std::string name;
  // A function, so that listing the cases does not yet build the chain; the input is made when the
  // test runs.
  std::function<std::string()> data;
  std::string want;  // refusal; "" when read; ending in "..." compares the start
  size_t certs = 0;
};

class PKCS7Decode : public ::testing::TestWithParam<Case> {};

TEST_P(PKCS7Decode, ReadOrRefuse) {
  const auto& c = GetParam();
  auto certs = DecodePKCS7(c.data());
  if (c.want.empty()) {
    ASSERT_TRUE(certs.ok()) << certs.error().Text();
    EXPECT_EQ(certs->size(), c.certs);
  } else {
    ASSERT_FALSE(certs.ok());
    // The last three characters are the marker and are cut off before comparing. Such cases end in
    // the DER or certificate reader's own wording, which is not pinned here.
    if (c.want.ends_with("...")) {
      EXPECT_TRUE(certs.error().Text().starts_with(c.want.substr(0, c.want.size() - 3)))
          << certs.error().Text();
    } else {
      EXPECT_EQ(certs.error().Text(), c.want);
    }
  }
}

// Copies of one leaf are enough to test the count, since the decoder does not drop duplicates.
std::string bundleOf(size_t n) {
  std::vector<Cert> certs(n, chain().certs[0]);
  return *EncodePKCS7(certs);
}

// Builds shapes that EncodePKCS7 refuses to write. An empty string leaves the certificates field
// out, while an empty [0] element keeps it present with nothing inside; the decoder must refuse
// both alike.
std::string signedDataWith(const std::string& certsElement) {
  std::string set = der::Wrap(der::kSet, "");
  std::string sd = der::EncodeInt(1) + set +
                   der::Wrap(der::kSequence, der::EncodeOID("1.2.840.113549.1.7.1")) + certsElement + set;
  return wrapContent("1.2.840.113549.1.7.2", der::Wrap(der::kSequence, sd));
}

std::vector<Case> cases() {
  return {
      {"pem_pkcs7", [] { return EncodePEM("PKCS7", bundleOf(2)); }, "", 2},
      {"pem_signed_data_label",
       [] { return "leading text\n" + EncodePEM("PKCS #7 SIGNED DATA", bundleOf(1)); }, "", 1},
      {"pem_chain_label", [] { return EncodePEM("CERTIFICATE CHAIN", bundleOf(1)) + "\n\n  \n"; }, "", 1},
      {"pem_second_block", [] { return EncodePEM("PKCS7", bundleOf(1)) + EncodePEM("PKCS7", bundleOf(1)); },
       "something follows the PKCS#7 block; send one bundle"},
      {"pem_certificate_label", [] { return EncodePEM("CERTIFICATE", chain().certs[0].DER()); },
       "a \"CERTIFICATE\" block is not a PKCS#7 bundle; it starts -----BEGIN PKCS7-----"},
      {"data_content", [] { return wrapContent("1.2.840.113549.1.7.1", der::EncodeOctets("x")); },
       "this PKCS#7 file holds 1.2.840.113549.1.7.1, not a certificate bundle (signed data)"},
      {"no_certificates", [] { return signedDataWith(""); }, "the PKCS#7 bundle holds no certificates"},
      {"empty_certificates", [] { return signedDataWith(der::Wrap(der::kContext0, "")); },
       "the PKCS#7 bundle holds no certificates"},
      {"sixteen", [] { return bundleOf(16); }, "", 16},
      {"seventeen", [] { return bundleOf(17); },
       "more than 16 certificates; send one certificate with its chain"},
      {"trailing_bytes", [] { return bundleOf(1) + "x"; }, "something follows the PKCS#7 bundle"},
      {"not_asn1", [] { return std::string("hello"); },
       "this is not a PKCS#7 bundle (DER, or PEM with -----BEGIN PKCS7-----): ..."},
      {"bad_certificate",
       [] { return signedDataWith(der::Wrap(der::kContext0, der::Wrap(der::kSequence, "xx"))); },
       "a certificate in the PKCS#7 bundle cannot be read: ..."},
      {"broken_signed_data",
       [] { return wrapContent("1.2.840.113549.1.7.2", der::Wrap(der::kSequence, "")); },
       "the PKCS#7 bundle cannot be read: ..."},
      {"empty", [] { return std::string(); }, "there is nothing to read: the content is empty"},
      {"too_large", [] { return std::string(1048577, '0'); },
       "1048577 bytes is more than 1048576; a certificate chain is far smaller"},
  };
}

// The names become part of the test names, so each must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(PKCS7, PKCS7Decode, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

TEST(PKCS7, SignedDataWithCRLsAndSigners) {
  const Chain& c = chain();
  // A bundle with a revocation list in it, as openssl writes one.
  c.w.Write("ca.cnf",
            "[ca]\ndefault_ca=d\n[d]\ndatabase=index.txt\ncrlnumber=crlnumber\ndefault_md=sha256\n"
            "default_crl_days=30\n");
  // The tool needs the database file to exist; left empty, it yields a list that revokes nothing.
  c.w.Write("index.txt", "");
  c.w.Write("crlnumber", "01\n");
  c.w.OpenSSL(
      {"ca", "-config", "ca.cnf", "-gencrl", "-keyfile", "inter.key", "-cert", "inter.pem", "-out", "i.crl"});
  // Without -nocrl the list lands under [1], between the certificates and the signer infos, the
  // one place where the decoder's optional second field is present.
  c.w.OpenSSL(
      {"crl2pkcs7", "-in", "i.crl", "-certfile", "chain.pem", "-outform", "DER", "-out", "withcrl.p7b"});
  auto certs = DecodePKCS7(c.w.Read("withcrl.p7b"));
  ASSERT_TRUE(certs.ok()) << certs.error().Text();
  EXPECT_EQ(*certs, c.certs);
}

}  // namespace
}  // namespace pki
