/*
 * Checks that password-encrypted PKCS#8 private keys open with the right password and are
 * otherwise refused with an exact sentence. One group has the openssl command encrypt a fresh
 * P-256 key and reads the PEM through Decode. The other builds the DER by hand for DecryptPKCS8,
 * so that single fields can be pushed out of range. Its helpers nest from the inside out: a key
 * derivation record and a cipher record go into pbes2With, whose result goes with the ciphertext
 * into epki. The last tests cover the empty password and the padding check alone.
 */
#include "pki/pkcs8.h"

#include <functional>

#include <fmt/format.h>
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include "internal/ossl/ossl.h"
#include "pki/der.h"
#include "pki/material.h"
#include "pki/pem.h"
#include "pki/testing/workdir.h"

namespace pki {
namespace {

using testing::EncryptPKCS8;
using testing::PBKDF2Alg;
using testing::ScryptAlg;
using testing::SmallKeyDER;

// Keys made by openssl itself: each opens with its password and refuses a
// wrong one.
struct OpenSSLCase {
  // Used as the test's name, so it must be unique in the suite and hold only letters, digits and
  // underscores.
  std::string name;
  std::vector<std::string> args;  // added to openssl pkcs8 -topk8
};

class OpenSSLKeys : public ::testing::TestWithParam<OpenSSLCase> {};

// Compares the decrypted key with the plain one it was made from, so a reader that gave back some
// other valid key would fail too.
TEST_P(OpenSSLKeys, OpenWithTheirPassword) {
  testing::Workdir w;
  w.OpenSSL({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", "plain.pem"});
  std::vector<std::string> args = {"pkcs8", "-topk8",  "-in",      "plain.pem",
                                   "-out",  "enc.pem", "-passout", "pass:s3cret"};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  w.OpenSSL(args);
  std::string enc = w.Read("enc.pem");
  // Guards the test itself: with an unencrypted file the comparison below would prove nothing
  // about decryption.
  ASSERT_NE(enc.find("ENCRYPTED PRIVATE KEY"), std::string::npos);

  auto m = Decode("pem", enc, "s3cret");
  ASSERT_TRUE(m.ok()) << m.error().Text();
  auto plain = ParseKeyPEM(w.Read("plain.pem"));
  ASSERT_TRUE(plain.ok());
  // EVP_PKEY_eq gives 0 for different keys and negative values for keys it cannot compare, so only
  // 1 means equal.
  EXPECT_EQ(EVP_PKEY_eq(m->Key.get(), plain->get()), 1);

  // The right password plus one character, so a reader that cut the text short would be caught. A
  // wrong password still leaves sound padding about once in 256 times, and the same sentence must
  // come then as well.
  auto wrong = Decode("pem", enc, "s3cret!");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().Text(), "the password does not open this key");
}

// The iter2000000 case sits on the highest count accepted; pbkdf2_2000001 among the built keys is
// one past it. The scrypt case needs 128*16384*8 bytes = 16 MiB, well inside the 128 MiB limit.
INSTANTIATE_TEST_SUITE_P(
    PKCS8, OpenSSLKeys,
    ::testing::Values(OpenSSLCase{"aes256", {"-v2", "aes-256-cbc"}},
                      OpenSSLCase{"aes128", {"-v2", "aes-128-cbc"}},
                      OpenSSLCase{"des3sha512", {"-v2", "des3", "-v2prf", "hmacWithSHA512"}},
                      OpenSSLCase{"iter2000000", {"-v2", "aes-256-cbc", "-iter", "2000000"}},
                      OpenSSLCase{"scrypt",
                                  {"-scrypt", "-scrypt_N", "16384", "-scrypt_r", "8", "-scrypt_p", "1"}}),
    [](const auto& info) { return info.param.name; });

// The password given is the right one, so the refusal comes from the scheme alone, named by its
// dotted OID.
TEST(PKCS8, PBES1IsRefusedNamingItsScheme) {
  testing::Workdir w;
  w.OpenSSL({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", "plain.pem"});
  w.OpenSSL({"pkcs8", "-topk8", "-v1", "PBE-SHA1-3DES", "-in", "plain.pem", "-out", "enc.pem", "-passout",
             "pass:s3cret"});
  auto m = Decode("pem", w.Read("enc.pem"), "s3cret");
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(
      m.error().Text(),
      "the key is encrypted with 1.2.840.113549.1.12.1.3, which is not accepted; re-encrypt it with PBES2 "
      "(openssl pkcs8 -topk8 -v2 aes-256-cbc) or send it as PKCS#12");
}

// Built keys: the bounds of the key derivation and the records' refusals.
struct BuiltCase {
  std::string name;
  std::function<std::string()> der;  // makes the EncryptedPrivateKeyInfo
  std::string want;                  // "" when the key opens
};

class BuiltKeys : public ::testing::TestWithParam<BuiltCase> {};

TEST_P(BuiltKeys, OpenOrRefuse) {
  const auto& c = GetParam();
  auto key = DecryptPKCS8(c.der(), "pw");
  if (c.want.empty()) {
    ASSERT_TRUE(key.ok()) << key.error().Text();
    EXPECT_TRUE(CanSign(key->get()));
  } else {
    ASSERT_FALSE(key.ok());
    EXPECT_EQ(key.error().Text(), c.want);
  }
}

// The two records are simply joined, so each must be a complete DER element and the key derivation
// must come first.
std::string pbes2With(const std::string& kdf, const std::string& scheme) {
  return der::Wrap(der::kSequence,
                   der::EncodeOID("1.2.840.113549.1.5.13") + der::Wrap(der::kSequence, kdf + scheme));
}

// Takes data of any length, so that empty and ragged ciphertexts can be built too.
std::string epki(const std::string& alg, const std::string& data) {
  return der::Wrap(der::kSequence, alg + der::EncodeOctets(data));
}

// The IV's length is free so that a wrong one can be made. The cases using this are all refused,
// so the IV's bytes do not matter to them.
std::string scheme(const std::string& oid, size_t ivLen) {
  return der::Wrap(der::kSequence, der::EncodeOID(oid) + der::EncodeOctets(std::string(ivLen, 'v')));
}

// Encrypts plain (already a whole number of blocks) with AES-256-CBC under
// PBKDF2-HMAC-SHA1 of "pw", one iteration, without adding padding.
std::string rawAES(const std::string& plain) {
  std::string key(32, '\0'), iv(16, 'i');
  // Password, salt, count and hash must agree with the PBKDF2Alg("salt", 1) record written below,
  // which names no PRF and so means HMAC-SHA1. Otherwise the reader would derive another key and
  // the padding cases would be refused for the wrong cause.
  PKCS5_PBKDF2_HMAC("pw", 2, reinterpret_cast<const unsigned char*>("salt"), 4, 1, EVP_sha1(), 32,
                    reinterpret_cast<unsigned char*>(key.data()));
  ossl::EVPCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  std::string out(plain.size(), '\0');
  int n = 0;
  EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr,
                     reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(iv.data()));
  // With padding off, the last bytes of plain are exactly what the reader finds after decrypting.
  // As plain is whole blocks, the update call writes all of it and no final call is needed.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                    reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  std::string schemeDER =
      der::Wrap(der::kSequence, der::EncodeOID("2.16.840.1.101.3.4.1.42") + der::EncodeOctets(iv));
  return epki(pbes2With(PBKDF2Alg("salt", 1), schemeDER), out);
}

// The scrypt limits share this one sentence. N=1048576 with r=2 shows the memory limit: each
// number is allowed by itself, but 128*1048576*2 bytes = 256 MiB is not, while r=1 lands exactly
// on 128 MiB.
std::string scryptSentence(int64_t n, int64_t r, int64_t p) {
  return fmt::format(
      "the key asks for scrypt N={} r={} p={}; at most N=1048576, r=16, p=4 and 128 MiB (128*N*r) are "
      "accepted",
      n, r, p);
}

std::string aes256() { return scheme("2.16.840.1.101.3.4.1.42", 16); }

// Encrypts a real key, so a case whose derivation is accepted gets all the way to a parsed key.
std::string withKey(const std::string& kdf, bool des3 = false) {
  return EncryptPKCS8(SmallKeyDER(), "pw", kdf, des3);
}

// The keys are made when a case runs: some cost a second of key derivation.
std::vector<BuiltCase> builtCases() {
  // Three whole AES blocks, so no case using it is refused for its length. The lambdas copy it
  // because they run after this function has returned.
  const std::string x48(48, 'x');
  // The padding cases end in 0, in 17 (one more than a block), and in sixteen bytes of 16, which
  // leave sixteen letters that are no key. All three give the wrong-password sentence.
  return {
      {"pbkdf2_2000001", [] { return withKey(PBKDF2Alg("salt", 2000001)); },
       "the key asks for 2000001 PBKDF2 iterations; 1 to 2000000 are accepted"},
      {"pbkdf2_0", [] { return withKey(PBKDF2Alg("salt", 0)); },
       "the key asks for 0 PBKDF2 iterations; 1 to 2000000 are accepted"},
      {"pbkdf2_no_prf_is_sha1", [] { return withKey(PBKDF2Alg("salt", 1000)); }, ""},
      {"pbkdf2_sha512", [] { return withKey(PBKDF2Alg("salt", 1000, "1.2.840.113549.2.11")); }, ""},
      {"pbkdf2_des3", [] { return withKey(PBKDF2Alg("salt", 1000), true); }, ""},
      {"prf_sha512_256", [] { return withKey(PBKDF2Alg("salt", 1000, "1.2.840.113549.2.13")); },
       "the key's PBKDF2 uses 1.2.840.113549.2.13, which is not accepted; HMAC with SHA-1 or SHA-2 is"},
      {"prf_md5", [] { return withKey(PBKDF2Alg("salt", 1000, "1.2.840.113549.2.6")); },
       "the key's PBKDF2 uses 1.2.840.113549.2.6, which is not accepted; HMAC with SHA-1 or SHA-2 is"},
      {"scrypt_at_limit", [] { return withKey(ScryptAlg("salt", 1048576, 1, 1)); }, ""},
      {"scrypt_r2", [] { return withKey(ScryptAlg("salt", 1048576, 2, 1)); }, scryptSentence(1048576, 2, 1)},
      {"scrypt_N1", [] { return withKey(ScryptAlg("salt", 1, 1, 1)); }, scryptSentence(1, 1, 1)},
      {"scrypt_p5", [] { return withKey(ScryptAlg("salt", 1024, 1, 5)); }, scryptSentence(1024, 1, 5)},
      {"scrypt_not_power_of_two",
       [=] { return epki(pbes2With(ScryptAlg("salt", 1000, 1, 1), aes256()), x48); },
       "scrypt: N must be a power of two greater than 1"},
      {"kdf_unknown",
       [=] { return epki(pbes2With(der::Wrap(der::kSequence, der::EncodeOID("1.2.3.4")), aes256()), x48); },
       "the key's password is turned into a key with 1.2.3.4, which is not accepted; PBKDF2 or scrypt are"},
      {"cipher_rc2",
       [=] {
         // The parameters are a SEQUENCE where an IV would be a bare OCTET STRING, so the refusal
         // is about reading the IV and not about the cipher's OID.
         std::string rc2 = der::Wrap(der::kSequence, der::EncodeOID("1.2.840.113549.3.2") +
                                                         der::Wrap(der::kSequence, der::EncodeInt(58)));
         return epki(pbes2With(PBKDF2Alg("s", 1), rc2), x48);
       },
       "the key's cipher parameters (its IV) cannot be read"},
      {"cipher_unknown",
       [=] { return epki(pbes2With(PBKDF2Alg("s", 1), scheme("2.16.840.1.101.3.4.1.46", 12)), x48); },
       "the key is encrypted with cipher 2.16.840.1.101.3.4.1.46, which is not accepted; AES-CBC or 3DES-CBC "
       "are"},
      {"aes128_iv8",
       [=] { return epki(pbes2With(PBKDF2Alg("s", 1), scheme("2.16.840.1.101.3.4.1.2", 8)), x48); },
       "the key's IV is 8 bytes; the cipher needs 16"},
      {"keylen_mismatch",
       [=] {
         // Written out to add the optional key length after the salt and the count: 16, where
         // AES-256 needs 32.
         std::string kdf = der::Wrap(
             der::kSequence,
             der::EncodeOID("1.2.840.113549.1.5.12") +
                 der::Wrap(der::kSequence, der::EncodeOctets("s") + der::EncodeInt(1) + der::EncodeInt(16)));
         return epki(pbes2With(kdf, aes256()), x48);
       },
       "the key's PBKDF2 key length 16 does not fit its cipher (32)"},
      {"data_empty", [] { return epki(pbes2With(PBKDF2Alg("s", 1), aes256()), ""); },
       "the encrypted key is not a whole number of cipher blocks"},
      {"data_ragged", [] { return epki(pbes2With(PBKDF2Alg("s", 1), aes256()), std::string(17, 'x')); },
       "the encrypted key is not a whole number of cipher blocks"},
      {"pad_zero", [] { return rawAES(std::string(31, 'a') + std::string(1, '\0')); },
       "the password does not open this key"},
      {"pad_too_large", [] { return rawAES(std::string(31, 'a') + "\x11"); },
       "the password does not open this key"},
      {"pad_sound_but_no_key", [] { return rawAES(std::string(16, 'a') + std::string(16, '\x10')); },
       "the password does not open this key"},
      {"trailing_byte", [] { return withKey(PBKDF2Alg("salt", 10)) + std::string(1, '\0'); },
       "the encrypted key cannot be read (not PKCS#8 EncryptedPrivateKeyInfo)"},
      {"pbes2_params_bad",
       [] {
         // An INTEGER stands where the SEQUENCE of derivation and cipher belongs; the data is one
         // full block, so only the parameters are wrong.
         return epki(der::Wrap(der::kSequence, der::EncodeOID("1.2.840.113549.1.5.13") + der::EncodeInt(1)),
                     std::string(16, 'x'));
       },
       "the key's PBES2 parameters cannot be read"},
      {"pbkdf2_params_bad",
       [] {
         return epki(
             pbes2With(der::Wrap(der::kSequence, der::EncodeOID("1.2.840.113549.1.5.12") + der::EncodeInt(3)),
                       aes256()),
             std::string(16, 'x'));
       },
       "the key's PBKDF2 parameters cannot be read"},
  };
}

// The table is built when the tests are registered, even if a filter then skips them, so building
// it must stay cheap.
INSTANTIATE_TEST_SUITE_P(PKCS8, BuiltKeys, ::testing::ValuesIn(builtCases()),
                         [](const auto& info) { return info.param.name; });

// The input is not DER, so getting the password sentence and not the unreadable-record one proves
// which check comes first.
TEST(PKCS8, EmptyPasswordIsRefusedBeforeParsing) {
  auto key = DecryptPKCS8("not even DER", "");
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().Text(), "the key is encrypted; send its password");
}

TEST(PKCS8, UnpadComparesTheWholeLastBlock) {
  struct Case {
    std::string data;
    bool sound;
    // The padding length expected, compared only when the padding is sound.
    size_t n;
  };
  // The last byte gives the count, and that many bytes must all hold it: eight bytes of 8 strip 8,
  // sixteen of 16 strip the whole block. Zero bytes are made with std::string(1, '\0') because a
  // literal would end at them.
  const Case cases[] = {
      {std::string(15, 'a') + "\x01", true, 1},
      {std::string(8, 'a') + std::string(8, '\x08'), true, 8},
      {std::string(16, '\x10'), true, 16},
      {std::string(8, 'a') + "\x08\x08\x08\x07\x08\x08\x08\x08", false, 0},  // one byte of 8 differs
      {std::string(15, 'a') + std::string(1, '\0'), false, 0},
      {std::string(15, 'a') + "\x11", false, 0},
  };
  for (const auto& c : cases) {
    size_t n = 0;
    EXPECT_EQ(unpad(c.data, 16, &n), c.sound) << c.data.size();
    if (c.sound) {
      EXPECT_EQ(n, c.n);
    }
  }
}

}  // namespace
}  // namespace pki
