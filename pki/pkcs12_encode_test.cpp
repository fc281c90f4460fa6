/*
 * Checks the files EncodePKCS12 writes from three sides: what the openssl command reports, what
 * the parsed structures hold, and what Decode reads back. Each test has make build a fresh chain
 * and encode it, then works on the resulting DER. The salt test walks the file itself, using
 * pbes2Salt to read the length out of each encryption's parameters.
 */
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include "internal/ossl/ossl.h"
#include "pki/checks.h"
#include "pki/material.h"
#include "pki/pkcs12.h"
#include "pki/testing/workdir.h"

namespace pki {
namespace {

using testing::CertOf;
using testing::Workdir;

using PBE2Ptr = ossl::PBE2ParamPtr;
using PBKDF2Ptr = ossl::PBKDF2ParamPtr;

struct Made {
  Workdir w;
  Key key;
  Cert leaf, inter;
  std::string der;
};

// A leaf with its intermediate from openssl, and the file made of them.
void make(Made& m, std::string_view password) {
  testing::MakeChain(m.w);
  auto key = ParseKeyPEM(m.w.Read("leaf.key"));
  EXPECT_TRUE(key.ok()) << key.error().Text();
  if (key.ok()) m.key = *key;
  m.leaf = CertOf(m.w.Read("leaf.pem"));
  m.inter = CertOf(m.w.Read("inter.pem"));
  // A key that failed to parse leaves m.key unset; encoding then fails too and m.der stays empty.
  auto der = EncodePKCS12(m.key, m.leaf, {m.inter}, password);
  EXPECT_TRUE(der.ok()) << der.error().Text();
  if (der.ok()) m.der = *der;
}

// The salt length of a PBES2 algorithm with PBKDF2, or -1.
int pbes2Salt(const X509_ALGOR* alg) {
  if (OBJ_obj2nid(alg->algorithm) != NID_pbes2) return -1;
  PBE2Ptr pbe2(static_cast<PBE2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), alg->parameter)));
  if (!pbe2 || OBJ_obj2nid(pbe2->keyfunc->algorithm) != NID_id_pbkdf2) return -1;
  PBKDF2Ptr kdf(static_cast<PBKDF2PARAM*>(
      ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), pbe2->keyfunc->parameter)));
  // A PBKDF2 salt may also be an algorithm identifier, so the type is checked before the union is
  // read as an octet string.
  if (!kdf || kdf->salt->type != V_ASN1_OCTET_STRING) return -1;
  return kdf->salt->value.octet_string->length;
}

TEST(EncodePKCS12, OpenSSLReadsTheProfile) {
  Made m;
  make(m, "correct horse battery");
  m.w.Write("out.p12", m.der);
  // Leaving out keys and certificates limits the output to the description of the structure.
  std::string info = m.w.OpenSSL(
      {"pkcs12", "-info", "-in", "out.p12", "-passin", "pass:correct horse battery", "-nokeys", "-nocerts"});
  EXPECT_NE(info.find("MAC: sha256, Iteration 2048"), std::string::npos) << info;
  EXPECT_NE(info.find("salt length: 16"), std::string::npos) << info;
  EXPECT_NE(info.find("PKCS7 Encrypted data: PBES2, PBKDF2, AES-256-CBC, Iteration 2048, PRF hmacWithSHA256"),
            std::string::npos)
      << info;
  EXPECT_NE(info.find("Shrouded Keybag: PBES2, PBKDF2, AES-256-CBC, Iteration 2048, PRF hmacWithSHA256"),
            std::string::npos)
      << info;
  // Starting at 0 means the check passes only if a failing exit code was really stored.
  int code = 0;
  m.w.OpenSSLCode({"pkcs12", "-info", "-in", "out.p12", "-passin", "pass:wrong password", "-noout"}, &code);
  EXPECT_NE(code, 0);
}

TEST(EncodePKCS12, EverySaltIsSixteenBytes) {
  Made m;
  make(m, "correct horse battery");
  ossl::ClearErrorOnReturn guard;
  const auto* p = reinterpret_cast<const unsigned char*>(m.der.data());
  ossl::PKCS12Ptr p12(d2i_PKCS12(nullptr, &p, static_cast<long>(m.der.size())));
  ASSERT_TRUE(p12);
  const ASN1_OCTET_STRING* macSalt = nullptr;
  // The salt is lent by p12 and must not be freed here; it stays null if the file has no MAC.
  PKCS12_get0_mac(nullptr, nullptr, &macSalt, nullptr, p12.get());
  ASSERT_NE(macSalt, nullptr);
  EXPECT_EQ(ASN1_STRING_length(macSalt), 16);

  ossl::PKCS7StackPtr safes(PKCS12_unpack_authsafes(p12.get()));
  ASSERT_TRUE(safes);
  std::vector<int> salts;
  for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
    PKCS7* safe = sk_PKCS7_value(safes.get(), i);
    if (OBJ_obj2nid(safe->type) == NID_pkcs7_encrypted) {
      salts.push_back(pbes2Salt(safe->d.encrypted->enc_data->algorithm));
      continue;
    }
    // A part that is not encrypted must hold shrouded key bags only; for another kind of bag the
    // lookup below gives null and the test stops.
    ossl::SafeBagStackPtr bags(PKCS12_unpack_p7data(safe));
    ASSERT_TRUE(bags);
    for (int j = 0; j < sk_PKCS12_SAFEBAG_num(bags.get()); ++j) {
      const X509_SIG* sig = PKCS12_SAFEBAG_get0_pkcs8(sk_PKCS12_SAFEBAG_value(bags.get(), j));
      ASSERT_NE(sig, nullptr);
      const X509_ALGOR* alg = nullptr;
      X509_SIG_get0(sig, &alg, nullptr);
      salts.push_back(pbes2Salt(alg));
    }
  }
  // One entry comes from the certificates' part and one from the key's bag. A missing or extra
  // encryption changes the count, and one that is not PBES2 with PBKDF2 shows up as -1.
  EXPECT_EQ(salts, (std::vector<int>{16, 16}));
}

// The MAC derives its key from the password as UTF-16 and PBKDF2 from its bytes as given, so only
// a password beyond ASCII shows that both readings agree between writer and reader.
TEST(EncodePKCS12, ReadsBackAsTheKeyAndChain) {
  // Code points beyond ASCII reach the MAC and both encryptions alike.
  const std::string password = "pässwörd-ünïcode";
  Made m;
  make(m, password);
  auto back = Decode("pkcs12", m.der, password);
  ASSERT_TRUE(back.ok()) << back.error().Text();
  ASSERT_EQ(back->Certs.size(), 2u);
  // The order matters: the leaf first, then the chain as it was passed in.
  EXPECT_EQ(back->Certs[0], m.leaf);
  EXPECT_EQ(back->Certs[1], m.inter);
  EXPECT_TRUE(KeyMatches(m.leaf, back->Key));
  EXPECT_EQ(Decode("pkcs12", m.der, "not the password").error().Text(),
            "the password does not open this PKCS#12 file");
  EXPECT_FALSE(EncodePKCS12(m.key, m.leaf, {}, "").ok());
}

}  // namespace
}  // namespace pki
