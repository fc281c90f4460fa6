#include "pki/material.h"

#include <functional>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "pki/checks.h"
#include "pki/testing/workdir.h"

namespace pki {
namespace {

using testing::CertOf;
using testing::Workdir;

// Material made once by openssl for every case of this file.
struct Files {
  Workdir w;
  std::string root, inter, leaf, leafKey, chain;
  std::string p12, p12Legacy, p12Costly, p12X25519;
  std::string ecLegacyEncrypted, x25519Key, bundle16;
};

const Files& files() {
  static const Files* f = [] {
    auto* f = new Files;
    const Workdir& w = f->w;
    testing::MakeChain(w);
    f->root = w.Read("root.pem");
    f->inter = w.Read("inter.pem");
    f->leaf = w.Read("leaf.pem");
    f->leafKey = w.Read("leaf.key");
    f->chain = w.Read("chain.pem");
    w.OpenSSL({"pkcs12", "-export", "-in", "leaf.pem", "-inkey", "leaf.key", "-certfile", "inter.pem",
               "-passout", "pass:pw", "-out", "leaf.p12"});
    w.OpenSSL({"pkcs12", "-export", "-legacy", "-in", "leaf.pem", "-inkey", "leaf.key", "-certfile",
               "inter.pem", "-passout", "pass:pw", "-out", "legacy.p12"});
    w.OpenSSL({"pkcs12", "-export", "-iter", "2000001", "-in", "leaf.pem", "-inkey", "leaf.key", "-passout",
               "pass:pw", "-out", "costly.p12"});
    w.OpenSSL({"ec", "-in", "leaf.key", "-aes256", "-passout", "pass:pw", "-out", "legacy-ec.pem"});
    w.OpenSSL({"genpkey", "-algorithm", "X25519", "-out", "x25519.key"});
    w.OpenSSL({"pkey", "-in", "x25519.key", "-pubout", "-out", "x25519.pub"});
    w.OpenSSL({"x509", "-new", "-force_pubkey", "x25519.pub", "-CA", "root.pem", "-CAkey", "root.key",
               "-subj", "/CN=x25519", "-out", "x25519.pem"});
    w.OpenSSL({"pkcs12", "-export", "-in", "x25519.pem", "-inkey", "x25519.key", "-passout", "pass:pw",
               "-out", "x25519.p12"});
    std::string many;
    for (int i = 0; i < 16; ++i) many += f->leaf;
    w.Write("many.pem", many);
    w.OpenSSL({"crl2pkcs7", "-nocrl", "-certfile", "many.pem", "-out", "many.p7b"});
    f->p12 = w.Read("leaf.p12");
    f->p12Legacy = w.Read("legacy.p12");
    f->p12Costly = w.Read("costly.p12");
    f->p12X25519 = w.Read("x25519.p12");
    f->ecLegacyEncrypted = w.Read("legacy-ec.pem");
    f->x25519Key = w.Read("x25519.key");
    f->bundle16 = w.Read("many.p7b");
    return f;
  }();
  return *f;
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Text outside PEM blocks is skipped, so comment lines pad a PEM text to
// an exact size.
std::string padTo(std::string pem, size_t size) {
  std::string filler = "# " + std::string(size - pem.size() - 3, '-') + "\n";
  return filler + pem;
}

// Three certificate blocks, the third missing a line of its DER.
std::string damagedThird() {
  const std::string& leaf = files().leaf;
  std::string broken = leaf;
  size_t bodyStart = broken.find('\n') + 1;
  broken.erase(bodyStart, 64);  // drop a whole line: the DER no longer adds up
  return leaf + files().inter + broken;
}

struct Case {
  std::string name;
  std::string format;
  std::function<std::string()> content;
  std::string password;
  std::string want;  // the refusal, or its start when it ends in "..."
  size_t certs = 0;  // when read
  bool key = false;
};

class MaterialDecode : public ::testing::TestWithParam<Case> {};

TEST_P(MaterialDecode, ReadOrRefuse) {
  const auto& c = GetParam();
  auto m = Decode(c.format, c.content(), c.password);
  if (c.want.empty()) {
    ASSERT_TRUE(m.ok()) << m.error().Text();
    EXPECT_EQ(m->Certs.size(), c.certs);
    EXPECT_EQ(static_cast<bool>(m->Key), c.key);
    return;
  }
  ASSERT_FALSE(m.ok()) << "read " << m->Certs.size() << " certificates";
  if (c.want.ends_with("...")) {
    EXPECT_TRUE(m.error().Text().starts_with(c.want.substr(0, c.want.size() - 3))) << m.error().Text();
  } else {
    EXPECT_EQ(m.error().Text(), c.want);
  }
}

const std::string kEmpty = "there is nothing to read: the content is empty";
const std::string kTooMany = "more than 16 certificates; send one certificate with its chain";
const std::string kTwoKeys = "there is more than one private key; send one certificate's key";
const std::string kProcType =
    "the key is encrypted the old OpenSSL way (Proc-Type: 4,ENCRYPTED), which is not accepted; send it as "
    "PKCS#12 with its password instead";

std::vector<Case> cases() {
  auto F = [] { return &files(); };
  return {
      {"empty_pem", "pem", [] { return std::string(); }, "", kEmpty},
      {"empty_der", "der", [] { return std::string(); }, "", kEmpty},
      {"empty_pkcs12", "pkcs12", [] { return std::string(); }, "pw", kEmpty},
      {"empty_pkcs7", "pkcs7", [] { return std::string(); }, "", kEmpty},
      {"empty_unknown_format", "zip", [] { return std::string(); }, "", kEmpty},
      {"size_before_format", "zip", [] { return std::string(2 << 20, 'x'); }, "",
       "2097152 bytes is more than 1048576; a certificate with its chain and key is far smaller"},
      {"size_at_limit", "pem", [=] { return padTo(F()->chain, 1048576); }, "", "", 3},
      {"size_over_limit", "pem", [=] { return padTo(F()->chain, 1048577); }, "",
       "1048577 bytes is more than 1048576; a certificate with its chain and key is far smaller"},
      {"format_upper", "PEM", [=] { return F()->leaf; }, "",
       "format \"PEM\" is not one of pem, der, pkcs12, pkcs7"},
      {"format_padded", " pem", [=] { return F()->leaf; }, "",
       "format \" pem\" is not one of pem, der, pkcs12, pkcs7"},
      {"format_long", "a-format-word-longer-than-twenty", [=] { return F()->leaf; }, "",
       "format \"a-format-word-longer\" is not one of pem, der, pkcs12, pkcs7"},
      {"pem_16_certificates", "pem", [=] { return repeat(F()->leaf, 16); }, "", "", 16},
      {"pem_17_certificates", "pem", [=] { return repeat(F()->leaf, 17); }, "", kTooMany},
      {"pkcs7_16_plus_one", "pem", [=] { return F()->bundle16 + F()->leaf; }, "", kTooMany},
      {"pkcs7_block_16", "pem", [=] { return F()->bundle16; }, "", "", 16},
      {"chain_with_key", "pem", [=] { return F()->chain + F()->leafKey; }, "", "", 3, true},
      {"key_alone", "pem", [=] { return F()->leafKey; }, "", "", 0, true},
      {"two_keys", "pem",
       [=] {
         Workdir w;
         w.Write("k.pem", F()->leafKey);
         w.OpenSSL({"ec", "-in", "k.pem", "-out", "sec1.pem"});
         return F()->leaf + F()->leafKey + w.Read("sec1.pem");
       },
       "", kTwoKeys},
      {"third_damaged", "pem", damagedThird, "", "certificate 3 cannot be read: ..."},
      {"plain_key_with_password", "pem", [=] { return F()->leafKey; }, "pw",
       "password opens an encrypted key, and none was sent"},
      {"legacy_encrypted_key", "pem", [=] { return F()->ecLegacyEncrypted; }, "pw", kProcType},
      {"certificate_with_proc_type", "pem",
       [=] {
         std::string pem = F()->leaf;
         pem.insert(pem.find('\n') + 1, "Proc-Type: 4,ENCRYPTED\n\n");
         return pem;
       },
       "", kProcType},
      {"x25519_key", "pem", [=] { return F()->x25519Key; }, "",
       "the private key is a X25519, which cannot sign"},
      {"unknown_block", "pem", [] { return std::string("-----BEGIN FOO-----\nAAAA\n-----END FOO-----\n"); },
       "", "a \"FOO\" block is not something this reads; send certificates and one private key"},
      {"no_block", "pem", [] { return std::string("just some text\n"); }, "",
       "no PEM block was found; a PEM file has lines like -----BEGIN CERTIFICATE-----"},
      {"der_certificate", "der", [=] { return CertOf(F()->leaf).DER(); }, "", "", 1},
      {"der_extra_byte", "der", [=] { return CertOf(F()->leaf).DER() + "x"; }, "pw",
       "this is not one DER certificate: ..."},
      {"pkcs12", "pkcs12", [=] { return F()->p12; }, "pw", "", 2, true},
      {"pkcs12_legacy", "pkcs12", [=] { return F()->p12Legacy; }, "pw", "", 2, true},
      {"pkcs12_no_password", "pkcs12", [=] { return F()->p12; }, "", "a PKCS#12 file needs its password"},
      {"pkcs12_wrong_password", "pkcs12", [=] { return F()->p12; }, "pW",
       "the password does not open this PKCS#12 file"},
      {"pkcs12_legacy_wrong_password", "pkcs12", [=] { return F()->p12Legacy; }, "pW",
       "the password does not open this PKCS#12 file"},
      {"pkcs12_2000001_iterations", "pkcs12", [=] { return F()->p12Costly; }, "pw",
       "this PKCS#12 file asks for 2000001 iterations to derive its keys; at most 2000000 are accepted, so "
       "export it again with fewer (openssl pkcs12 -export -iter 2048)"},
      {"pkcs12_x25519", "pkcs12", [=] { return F()->p12X25519; }, "pw",
       "the key in this PKCS#12 file is a X25519, which cannot sign"},
      {"pkcs12_garbage", "pkcs12", [] { return std::string("not a pkcs12 file"); }, "pw",
       "this PKCS#12 file cannot be read: ..."},
      {"pkcs7_ignores_password", "pkcs7", [=] { return F()->bundle16; }, "pw", "", 16},
  };
}

INSTANTIATE_TEST_SUITE_P(Material, MaterialDecode, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

TEST(Material, PKCS12PutsTheKeysCertificateFirst) {
  // openssl writes the extra certificates before the key's own.
  auto m = Decode("pkcs12", files().p12, "pw");
  ASSERT_TRUE(m.ok()) << m.error().Text();
  ASSERT_EQ(m->Certs.size(), 2u);
  EXPECT_TRUE(KeyMatches(m->Certs[0], m->Key));
  EXPECT_EQ(m->Certs[0], CertOf(files().leaf));
  EXPECT_EQ(m->Certs[1], CertOf(files().inter));
}

TEST(Material, CostlyPKCS12IsRefusedBeforeAnyDerivation) {
  // Telling a wrong password needs the MAC's key: the cost refusal that comes
  // instead shows nothing was derived.
  auto m = Decode("pkcs12", files().p12Costly, "wrong");
  ASSERT_FALSE(m.ok());
  EXPECT_TRUE(m.error().Text().starts_with("this PKCS#12 file asks for 2000001 iterations"))
      << m.error().Text();
}

TEST(Material, PEMOrderAndRoundTrip) {
  auto m = Decode("pem", files().chain + files().leafKey, "");
  ASSERT_TRUE(m.ok()) << m.error().Text();
  EXPECT_EQ(CertPEM(m->Certs), files().chain);
  auto pem = KeyPEM(m->Key);
  ASSERT_TRUE(pem.ok());
  EXPECT_TRUE(pem->view().starts_with("-----BEGIN PRIVATE KEY-----\n"));
  auto back = ParseKeyPEM(pem->view());
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(EVP_PKEY_eq(back->get(), m->Key.get()), 1);
}

TEST(Material, ParseCertsPEM) {
  auto none = ParseCertsPEM(files().leafKey);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  std::vector<Cert> before;
  auto broken = ParseCertsPEM(damagedThird(), &before);
  EXPECT_FALSE(broken.ok());
  EXPECT_EQ(before.size(), 2u);
}

TEST(Material, ParseKeyPEMReadsTheFirstBlockOnly) {
  auto enc = ParseKeyPEM(
      "-----BEGIN ENCRYPTED PRIVATE KEY-----\nMAA=\n-----END ENCRYPTED PRIVATE KEY-----\n" + files().leafKey);
  ASSERT_FALSE(enc.ok());
  EXPECT_TRUE(enc.error().Text().starts_with("the private key cannot be read: ")) << enc.error().Text();
  auto none = ParseKeyPEM("nothing here");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Text(), "no PEM key was found");
}

}  // namespace
}  // namespace pki
