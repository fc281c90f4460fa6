// The cost bound of a whole PKCS#12 file. The hostile files are built from
// their DER with made-up ciphertext (testing::CostlyPKCS12): the refusal
// must come before any part is decrypted, so nothing in them needs to be
// real, and building them derives no key.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>

#include "internal/ossl/ossl.h"
#include "pki/checks.h"
#include "pki/der.h"
#include "pki/material.h"
#include "pki/pkcs8.h"
#include "pki/testing/keys.h"
#include "pki/testing/workdir.h"

namespace pki {
namespace {

using testing::CertOf;
using testing::Workdir;

const char* kWrongPassword = "the password does not open this PKCS#12 file";

struct BudgetCase {
  std::string name;
  std::vector<int64_t> parts;
  std::optional<int64_t> mac;
  std::string want;  // the whole refusal
};

std::string inAll(int64_t n) {
  return "this PKCS#12 file asks for " + std::to_string(n) +
         " iterations in all to derive its keys; at most 6000000 are accepted for one file, so export it again "
         "with fewer (openssl pkcs12 -export -iter 2048)";
}

void PrintTo(const BudgetCase& c, std::ostream* os) { *os << c.name; }

class PKCS12Budget : public ::testing::TestWithParam<BudgetCase> {};

// Every refusal below comes before a key is derived: a derivation would
// first meet the made-up MAC or ciphertext and answer that the password
// does not open the file.
TEST_P(PKCS12Budget, CountsTheWholeFileBeforeDeriving) {
  const BudgetCase& c = GetParam();
  auto m = Decode("pkcs12", testing::CostlyPKCS12(c.parts, c.mac), "pw");
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().Text(), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    PKCS12, PKCS12Budget,
    ::testing::ValuesIn(std::vector<BudgetCase>{
        // 60 parts of 142 bytes, each within the bound for one.
        {"sixty_parts_at_the_cap", std::vector<int64_t>(60, 2000000), std::nullopt, inAll(120000000)},
        {"mac_and_three_parts", {2000000, 2000000, 2000000}, 2000000, inAll(8000000)},
        {"one_past_the_sum", {2000000, 2000000, 1}, 2000000, inAll(6000001)},
        // A count below one costs one, and never makes room for more.
        {"negative_counts_make_no_room", {2000000, 2000000, 2000000, -3000000}, std::nullopt, inAll(6000001)},
        {"zero_counts_make_no_room", {2000000, 2000000, 2000000, 0}, std::nullopt, inAll(6000001)},
        // Exactly the sum is read: the MAC at one iteration is the first
        // derivation and finds the password wrong.
        {"exactly_the_sum", {2000000, 2000000, 1999999}, 1, "the password does not open this PKCS#12 file"},
        // One part past the bound for one is named as such.
        {"one_part_past_its_cap", {1, 2000001}, 1,
         "this PKCS#12 file asks for 2000001 iterations to derive its keys; at most 2000000 are accepted, so "
         "export it again with fewer (openssl pkcs12 -export -iter 2048)"},
    }),
    [](const auto& info) { return info.param.name; });

// What openssl writes at the highest count accepted (a MAC, the
// certificates' part and the key's bag, each at the bound for one) is read.
TEST(PKCS12, OpenSSLExportAtTheBoundIsRead) {
  Workdir w;
  testing::MakeChain(w);
  w.OpenSSL({"pkcs12", "-export", "-iter", "2000000", "-in", "leaf.pem", "-inkey", "leaf.key", "-certfile",
             "inter.pem", "-passout", "pass:pw", "-out", "slow.p12"});
  auto m = Decode("pkcs12", w.Read("slow.p12"), "pw");
  ASSERT_TRUE(m.ok()) << m.error().Text();
  ASSERT_EQ(m->Certs.size(), 2u);
  EXPECT_EQ(m->Certs[0], CertOf(w.Read("leaf.pem")));
  EXPECT_TRUE(KeyMatches(m->Certs[0], m->Key));
}

// An EncryptedPrivateKeyInfo-shaped SEQUENCE { PBES2 with scrypt N, r, p
// and AES-256-CBC, the ciphertext of bytes }. Derived by OpenSSL's own
// scrypt, its memory limit raised for the test, so the file is made without
// the code it tests; parameters OpenSSL's scrypt refuses (N of 2^(16·r) and
// more) or past the bound (never derived) are written by the test helper.
std::string scryptEncrypted(const std::string& bytes, const std::string& password, uint64_t N, uint64_t r,
                            uint64_t p) {
  std::string salt(16, '\0'), iv(16, '\0'), key(32, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), 16);
  RAND_bytes(reinterpret_cast<unsigned char*>(iv.data()), 16);
  std::string kdf = testing::ScryptAlg(salt, static_cast<int64_t>(N), static_cast<int64_t>(r),
                                       static_cast<int64_t>(p));
  if (N >= (uint64_t{1} << std::min<uint64_t>(16 * r, 63)) || 128 * N * r > (uint64_t{128} << 20)) {
    return testing::EncryptPKCS8(bytes, password, kdf);
  }
  EXPECT_EQ(EVP_PBE_scrypt(password.data(), password.size(), reinterpret_cast<const unsigned char*>(salt.data()),
                           salt.size(), N, r, p, 256ull << 20, reinterpret_cast<unsigned char*>(key.data()),
                           key.size()),
            1);
  std::string out(bytes.size() + 16, '\0');
  ossl::EVPCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  int n1 = 0, n2 = 0;
  EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(iv.data()));
  EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n1,
                    reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n1, &n2);
  out.resize(static_cast<size_t>(n1 + n2));
  std::string scheme = der::Wrap(der::kSequence, der::EncodeOID("2.16.840.1.101.3.4.1.42") + der::EncodeOctets(iv));
  std::string alg = der::Wrap(der::kSequence, der::EncodeOID("1.2.840.113549.1.5.13") +
                                                  der::Wrap(der::kSequence, kdf + scheme));
  return der::Wrap(der::kSequence, alg + der::EncodeOctets(out));
}

// A PKCS#12 file as a PFX writer that chose scrypt makes it, through
// OpenSSL's own PKCS#12 structures: leaf.key in a shrouded key bag, and
// leaf.pem and inter.pem in an encrypted part, each under scrypt (N, r, p);
// with an HMAC-SHA-256 MAC unless none is asked for.
std::string scryptPKCS12(const Workdir& w, const std::string& password, uint64_t N, uint64_t r, uint64_t p,
                         bool mac = true) {
  std::string keyText = w.Read("leaf.key");
  ossl::BIOPtr in(BIO_new_mem_buf(keyText.data(), static_cast<int>(keyText.size())));
  ossl::EVPPKeyPtr k(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
  ossl::PKCS8InfoPtr info(EVP_PKEY2PKCS8(k.get()));
  unsigned char* buf = nullptr;
  int n = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &buf);
  std::string keyDER(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  OPENSSL_clear_free(buf, static_cast<size_t>(n));

  // EncryptedPrivateKeyInfo and an encrypted part's content share one
  // shape: the algorithm and the ciphertext.
  auto sealed = [&](const std::string& bytes) {
    std::string der = scryptEncrypted(bytes, password, N, r, p);
    const auto* q = reinterpret_cast<const unsigned char*>(der.data());
    return ossl::X509SigPtr(d2i_X509_SIG(nullptr, &q, static_cast<long>(der.size())));
  };

  ossl::SafeBagStackPtr keyBags(sk_PKCS12_SAFEBAG_new_null());
  ossl::X509SigPtr keySig = sealed(keyDER);
  sk_PKCS12_SAFEBAG_push(keyBags.get(), PKCS12_SAFEBAG_create0_pkcs8(keySig.release()));

  ossl::SafeBagStackPtr certBags(sk_PKCS12_SAFEBAG_new_null());
  for (const char* f : {"leaf.pem", "inter.pem"}) {
    std::string pem = w.Read(f);
    ossl::BIOPtr b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    ossl::X509Ptr x(PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr));
    sk_PKCS12_SAFEBAG_push(certBags.get(), PKCS12_SAFEBAG_create_cert(x.get()));
  }
  unsigned char* bagsDER = nullptr;
  int bagsLen = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(certBags.get()), &bagsDER,
                              ASN1_ITEM_rptr(PKCS12_SAFEBAGS));
  ossl::X509SigPtr certSig = sealed(std::string(reinterpret_cast<char*>(bagsDER), static_cast<size_t>(bagsLen)));
  OPENSSL_free(bagsDER);
  const X509_ALGOR* alg = nullptr;
  const ASN1_OCTET_STRING* data = nullptr;
  X509_SIG_get0(certSig.get(), &alg, &data);
  PKCS7* certPart = PKCS7_new();
  PKCS7_set_type(certPart, NID_pkcs7_encrypted);
  PKCS7_ENC_CONTENT* content = certPart->d.encrypted->enc_data;
  X509_ALGOR_free(content->algorithm);
  content->algorithm = X509_ALGOR_dup(alg);
  content->enc_data = ASN1_OCTET_STRING_dup(data);

  ossl::PKCS7StackPtr safes(sk_PKCS7_new_null());
  sk_PKCS7_push(safes.get(), certPart);
  sk_PKCS7_push(safes.get(), PKCS12_pack_p7data(keyBags.get()));
  ossl::PKCS12Ptr p12(PKCS12_add_safes(safes.get(), 0));
  if (mac) {
    EXPECT_EQ(PKCS12_set_mac(p12.get(), password.data(), static_cast<int>(password.size()), nullptr, 0, 2048,
                             EVP_sha256()),
              1);
  }
  unsigned char* out = nullptr;
  int len = i2d_PKCS12(p12.get(), &out);
  std::string file(reinterpret_cast<char*>(out), static_cast<size_t>(len));
  OPENSSL_free(out);
  return file;
}

// Parts whose keys scrypt derives, up to the bound encrypted keys are held
// to (128 MiB; OpenSSL's own PKCS#12 reading refuses more than 32 MiB, and
// N of 2^16 and more with r = 1): the right password opens them, a wrong
// one is told as such, and a part past the bound is refused for its cost,
// whatever the password.
TEST(PKCS12, ScryptPartsWithinTheBoundOpen) {
  Workdir w;
  testing::MakeChain(w);
  const std::string pw = "correct horse battery";
  struct Row {
    std::string name;
    std::string file, password, error;  // error empty: opens
  } rows[] = {
      {"n_2_17_r_8", scryptPKCS12(w, pw, 1 << 17, 8, 1), pw, ""},
      {"n_2_17_r_1", scryptPKCS12(w, pw, 1 << 17, 1, 1), pw, ""},
      {"wrong_password_by_the_mac", scryptPKCS12(w, pw, 1 << 10, 8, 1), "wrong password", kWrongPassword},
      {"wrong_password_without_a_mac", scryptPKCS12(w, pw, 1 << 10, 8, 1, false), "wrong password",
       kWrongPassword},
      {"past_the_bound", scryptPKCS12(w, pw, 1 << 17, 16, 1), pw,
       "this PKCS#12 file asks for scrypt N=131072 r=16 p=1 to derive a key; at most N=1048576, r=16, p=4 and "
       "128 MiB (128*N*r) are accepted, so export it again with PBKDF2 (openssl pkcs12 -export -iter 2048)"},
  };
  for (const Row& r : rows) {
    auto m = Decode("pkcs12", r.file, r.password);
    if (!r.error.empty()) {
      ASSERT_FALSE(m.ok()) << r.name;
      EXPECT_EQ(m.error().Text(), r.error) << r.name;
      continue;
    }
    ASSERT_TRUE(m.ok()) << r.name << ": " << m.error().Text();
    ASSERT_EQ(m->Certs.size(), 2u) << r.name;
    EXPECT_EQ(m->Certs[0], CertOf(w.Read("leaf.pem"))) << r.name;
    EXPECT_EQ(m->Certs[1], CertOf(w.Read("inter.pem"))) << r.name;
    EXPECT_TRUE(KeyMatches(m->Certs[0], m->Key)) << r.name;
  }
}

}  // namespace
}  // namespace pki
