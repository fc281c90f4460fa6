/*
 * Builds encrypted key containers as DER by hand, so that a test can state any key derivation
 * parameters. PBKDF2Alg and ScryptAlg encode a key derivation; EncryptPKCS8 takes one of these,
 * reads the parameters back out of it, derives the key and wraps the ciphertext with the same
 * bytes. SmallKeyDER supplies a key to encrypt. CostlyPKCS12 stands apart: it only states
 * iteration counts and runs no derivation or encryption.
 */
#include "pki/testing/keys.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "internal/ossl/ossl.h"
#include "pki/der.h"
#include "pki/pkcs8.h"
#include "pki/scrypt.h"

namespace pki::testing {

// With an empty prfOID the PRF field is left out, which in PBKDF2 means HMAC-SHA1. The optional
// key length is not written either; EncryptPKCS8 takes it from the cipher.
std::string PBKDF2Alg(const std::string& salt, int64_t iterations, const std::string& prfOID) {
  std::string body = der::EncodeOctets(salt) + der::EncodeInt(iterations);
  if (!prfOID.empty()) body += der::Wrap(der::kSequence, der::EncodeOID(prfOID) + der::Wrap(der::kNull, ""));
  return der::Wrap(der::kSequence, der::EncodeOID("1.2.840.113549.1.5.12") + der::Wrap(der::kSequence, body));
}

std::string ScryptAlg(const std::string& salt, int64_t N, int64_t r, int64_t p) {
  std::string body = der::EncodeOctets(salt) + der::EncodeInt(N) + der::EncodeInt(r) + der::EncodeInt(p);
  return der::Wrap(der::kSequence,
                   der::EncodeOID("1.3.6.1.4.1.11591.4.11") + der::Wrap(der::kSequence, body));
}

std::string EncryptPKCS8(const std::string& keyDER, const std::string& password, const std::string& kdfDER,
                         bool des3) {
  // Key and IV sizes follow the cipher: 24 and 8 bytes for 3DES, 32 and 16 for AES-256. The IV
  // size is also the block size.
  const size_t keyLen = des3 ? 24 : 32, ivLen = des3 ? 8 : 16;
  std::string iv(ivLen, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(iv.data()), static_cast<int>(iv.size()));

  // Derive with the parameters written in kdfDER.
  std::string_view in = kdfDER;
  // The parameters are parsed back from kdfDER rather than passed separately, so the key matches
  // what the output states. If they do not parse, the result is an empty string.
  auto alg = readAlgorithm(in);
  if (!alg.ok()) return {};
  std::string key(keyLen, '\0');
  if (alg->Algorithm == "1.3.6.1.4.1.11591.4.11") {
    auto sp = readScryptParams(alg->Parameters);
    if (!sp.ok()) return {};
    // Parameters past the limits are never opened, so any key serves for them.
    auto k = checkScryptCost(sp->CostParameter, sp->BlockSize, sp->ParallelizationParameter)
                 ? base::Result<base::Secret>(base::Error::New("not derived"))
                 : Scrypt(password, sp->Salt, static_cast<uint64_t>(sp->CostParameter),
                          static_cast<uint32_t>(sp->BlockSize),
                          static_cast<uint32_t>(sp->ParallelizationParameter), keyLen);
    // When the cost check refuses or Scrypt fails, key keeps its initial value and the file is
    // still built, with the stated parameters unchanged.
    if (k.ok()) key = std::string(k->view());
  } else {
    auto pp = readPBKDF2Params(alg->Parameters);
    if (!pp.ok()) return {};
    // A PRF other than HMAC with SHA-512 or SHA-256 is derived as HMAC-SHA1, so a new prfOID needs
    // its own case here to give a key that opens.
    const EVP_MD* md = pp->PRF.Algorithm == "1.2.840.113549.2.11"  ? EVP_sha512()
                       : pp->PRF.Algorithm == "1.2.840.113549.2.9" ? EVP_sha256()
                                                                   : EVP_sha1();
    // Iteration counts outside what OpenSSL takes are never opened, so any
    // key serves for them.
    int iter =
        pp->IterationCount >= 1 && pp->IterationCount <= 2000000 ? static_cast<int>(pp->IterationCount) : 1;
    // An iteration count of 3000000, for example, is derived with 1 here, while kdfDER goes on
    // stating 3000000.
    PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                      reinterpret_cast<const unsigned char*>(pp->Salt.data()),
                      static_cast<int>(pp->Salt.size()), iter, md, static_cast<int>(keyLen),
                      reinterpret_cast<unsigned char*>(key.data()));
  }

  // CBC padding adds between 1 byte and a full block, at most 16, so 32 spare bytes are enough. A
  // 138-byte key under AES becomes 144 bytes: 128 from the update and 16 from the final call.
  std::string out(keyDER.size() + 32, '\0');
  ossl::EVPCipherCtxPtr owner(EVP_CIPHER_CTX_new());
  EVP_CIPHER_CTX* ctx = owner.get();
  int n1 = 0, n2 = 0;
  EVP_EncryptInit_ex(ctx, des3 ? EVP_des_ede3_cbc() : EVP_aes_256_cbc(), nullptr,
                     reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(iv.data()));
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n1,
                    reinterpret_cast<const unsigned char*>(keyDER.data()), static_cast<int>(keyDER.size()));
  // The last padded block goes right after the n1 bytes already written; the resize then cuts the
  // unused tail.
  EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n1, &n2);
  out.resize(static_cast<size_t>(n1 + n2));

  std::string scheme =
      der::Wrap(der::kSequence, der::EncodeOID(des3 ? "1.2.840.113549.3.7" : "2.16.840.1.101.3.4.1.42") +
                                    der::EncodeOctets(iv));
  // kdfDER goes in byte for byte, followed by the cipher and its IV, the order in which PBES2
  // lists them.
  std::string pbes2 = der::Wrap(
      der::kSequence, der::EncodeOID("1.2.840.113549.1.5.13") + der::Wrap(der::kSequence, kdfDER + scheme));
  return der::Wrap(der::kSequence, pbes2 + der::EncodeOctets(out));
}

const std::string& SmallKeyDER() {
  // The static is initialised once even when threads race, so within one process each caller gets
  // the same key by reference.
  static const std::string der = [] {
    ossl::EVPPKeyPtr k(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    ossl::PKCS8InfoPtr info(EVP_PKEY2PKCS8(k.get()));
    // With a null buf, i2d allocates the buffer itself; own frees it once the bytes are copied
    // into the string.
    unsigned char* buf = nullptr;
    int n = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &buf);
    ossl::BytesPtr own(buf);
    return std::string(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  }();
  return der;
}

std::string CostlyPKCS12(const std::vector<int64_t>& parts, std::optional<int64_t> macIterations) {
  constexpr std::string_view kData = "1.2.840.113549.1.7.1";
  constexpr std::string_view kEncryptedData = "1.2.840.113549.1.7.6";
  constexpr std::string_view kPBEWithSHAAnd3DES = "1.2.840.113549.1.12.1.3";
  constexpr std::string_view kSHA1 = "1.3.14.3.2.26";
  std::string all;
  for (int64_t n : parts) {
    // The salt is fixed and n is written as given. Nothing computes with it, so a huge count costs
    // nothing to build.
    std::string alg = der::Wrap(
        der::kSequence, der::EncodeOID(kPBEWithSHAAnd3DES) +
                            der::Wrap(der::kSequence, der::EncodeOctets("saltsalt") + der::EncodeInt(n)));
    std::string content = der::Wrap(der::kSequence, der::EncodeOID(kData) + alg +
                                                        der::Wrap(0x80, std::string(16, 'x')));  // [0] IMPLICIT
    std::string encryptedData = der::Wrap(der::kSequence, der::EncodeInt(0) + content);
    // Each part is a separate encryptedData entry with its own count, so a reader that adds up the
    // cost must visit them all.
    all += der::Wrap(der::kSequence, der::EncodeOID(kEncryptedData) + der::Wrap(der::kContext0, encryptedData));
  }
  // The entries form one sequence, carried as an octet string inside a plain data entry.
  std::string authSafe =
      der::Wrap(der::kSequence, der::EncodeOID(kData) +
                                    der::Wrap(der::kContext0, der::EncodeOctets(der::Wrap(der::kSequence, all))));
  std::string mac;
  if (macIterations) {
    // The digest is 20 bytes, the size of SHA-1, so the MAC is well formed though it was not
    // computed from the content.
    std::string digest = der::Wrap(der::kSequence, der::Wrap(der::kSequence, der::EncodeOID(kSHA1) +
                                                                                 der::Wrap(der::kNull, "")) +
                                                       der::EncodeOctets(std::string(20, '\0')));
    mac = der::Wrap(der::kSequence, digest + der::EncodeOctets("macsaltx") + der::EncodeInt(*macIterations));
  }
  // Without macIterations mac is empty and the optional MAC field is simply absent. The leading 3
  // is the PKCS#12 version.
  return der::Wrap(der::kSequence, der::EncodeInt(3) + authSafe + mac);
}

}  // namespace pki::testing
