/*
 * Opens a password-encrypted private key. DecryptPKCS8 drives the work: it reads the outer record,
 * splits the PBES2 parameters into key derivation and cipher, derives the key, decrypts, strips
 * the padding and parses the result. The stated cost is checked before a derivation starts, and
 * the cipher is chosen first because it fixes the key length. The records read hold views into the
 * caller's DER, which must outlive them. Derived keys and plaintext end up in secrets, and the
 * plain buffers they pass through are wiped.
 */
#include "pki/pkcs8.h"

#include <string.h>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "internal/ossl/ossl.h"
#include "pki/der.h"
#include "pki/material.h"
#include "pki/scrypt.h"

namespace pki {

namespace {

constexpr std::string_view kPBES2 = "1.2.840.113549.1.5.13";
constexpr std::string_view kPBKDF2 = "1.2.840.113549.1.5.12";
constexpr std::string_view kScrypt = "1.3.6.1.4.1.11591.4.11";

// keyLen, ivLen and blockSize are in bytes. keyLen sets how much the derivation produces, and
// blockSize is also the largest padding allowed.
struct CipherSpec {
  const char* name;  // OpenSSL's name
  size_t keyLen;
  size_t ivLen;
  size_t blockSize;
};

// iv points into the DER being decrypted, so a choice must not outlive that input.
struct CipherChoice {
  CipherSpec spec;
  std::string_view iv;
};

// A key made from the password, wiped when it goes.
using DerivedKey = base::Secret;

// Shared by the padding check and the key parser, so a caller cannot tell which of them failed.
base::Error wrongPassword() { return base::Error::New("the password does not open this key"); }

base::Result<CipherChoice> cipherFor(const algorithmIdentifier& scheme) {
  std::string_view params = scheme.Parameters;
  auto iv = der::Expect(params, der::kOctetString);
  // The parameters must be the IV and nothing else; Expect moves params past it, so anything left
  // is refused.
  if (!iv.ok() || !params.empty())
    return base::Error::New("the key's cipher parameters (its IV) cannot be read");
  CipherSpec spec;
  if (scheme.Algorithm == "2.16.840.1.101.3.4.1.2") {
    spec = {"AES-128-CBC", 16, 16, 16};
  } else if (scheme.Algorithm == "2.16.840.1.101.3.4.1.22") {
    spec = {"AES-192-CBC", 24, 16, 16};
  } else if (scheme.Algorithm == "2.16.840.1.101.3.4.1.42") {
    spec = {"AES-256-CBC", 32, 16, 16};
  } else if (scheme.Algorithm == "1.2.840.113549.3.7") {
    spec = {"DES-EDE3-CBC", 24, 8, 8};
  } else {
    return base::Error::New(
        fmt::format("the key is encrypted with cipher {}, which is not accepted; AES-CBC or 3DES-CBC are",
                    scheme.Algorithm));
  }
  // OpenSSL is handed only a pointer to the IV and reads as many bytes as the cipher needs, so a
  // shorter one would be read past its end.
  if (iv->contents.size() != spec.ivLen) {
    return base::Error::New(
        fmt::format("the key's IV is {} bytes; the cipher needs {}", iv->contents.size(), spec.ivLen));
  }
  return CipherChoice{spec, iv->contents};
}

base::Result<const EVP_MD*> prfHash(const algorithmIdentifier& prf) {
  // The field is optional and its default in the standard is HMAC with SHA-1, so an absent one,
  // read as an empty Algorithm, picks that hash.
  if (prf.Algorithm.empty() || prf.Algorithm == "1.2.840.113549.2.7") return EVP_sha1();
  if (prf.Algorithm == "1.2.840.113549.2.8") return EVP_sha224();
  if (prf.Algorithm == "1.2.840.113549.2.9") return EVP_sha256();
  if (prf.Algorithm == "1.2.840.113549.2.10") return EVP_sha384();
  if (prf.Algorithm == "1.2.840.113549.2.11") return EVP_sha512();
  return base::Error::New(fmt::format(
      "the key's PBKDF2 uses {}, which is not accepted; HMAC with SHA-1 or SHA-2 is", prf.Algorithm));
}

base::Result<DerivedKey> derivePBKDF2(std::string_view params, std::string_view password, size_t keyLen) {
  auto p = readPBKDF2Params(params);
  if (!p.ok()) return base::Error::New("the key's PBKDF2 parameters cannot be read");
  // Must come before the derivation and the cast of the count to int below; within the limit of
  // 2000000 the cast loses nothing.
  if (auto err = checkPBKDF2Cost(p->IterationCount)) return err;
  // A stated length must agree with the cipher: 16 stated for AES-256 is refused because 32 are
  // needed. Zero stands for absent and passes.
  if (p->KeyLength != 0 && p->KeyLength != static_cast<int64_t>(keyLen)) {
    return base::Error::New(
        fmt::format("the key's PBKDF2 key length {} does not fit its cipher ({})", p->KeyLength, keyLen));
  }
  auto md = prfHash(p->PRF);
  if (!md.ok()) return md.error();
  std::string out(keyLen, '\0');
  int ok = PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                             reinterpret_cast<const unsigned char*>(p->Salt.data()),
                             static_cast<int>(p->Salt.size()), static_cast<int>(p->IterationCount), *md,
                             static_cast<int>(keyLen), reinterpret_cast<unsigned char*>(out.data()));
  // The key is copied into the secret and the buffer wiped before the result is looked at, so a
  // failed derivation leaves no bytes behind either.
  DerivedKey key(out);
  ::explicit_bzero(out.data(), out.size());
  if (ok != 1) return base::Error::New("pbkdf2: " + ossl::TakeError());
  return key;
}

base::Result<DerivedKey> deriveScrypt(std::string_view params, std::string_view password, size_t keyLen) {
  auto p = readScryptParams(params);
  if (!p.ok()) return base::Error::New("the key's scrypt parameters cannot be read");
  // Besides bounding time and memory, this makes the casts below exact, since the three values are
  // then positive and small.
  if (auto err = checkScryptCost(p->CostParameter, p->BlockSize, p->ParallelizationParameter)) return err;
  if (p->KeyLength != 0 && p->KeyLength != static_cast<int64_t>(keyLen)) {
    return base::Error::New(
        fmt::format("the key's scrypt key length {} does not fit its cipher ({})", p->KeyLength, keyLen));
  }
  return Scrypt(password, p->Salt, static_cast<uint64_t>(p->CostParameter),
                static_cast<uint32_t>(p->BlockSize), static_cast<uint32_t>(p->ParallelizationParameter),
                keyLen);
}

base::Result<DerivedKey> deriveKey(std::string_view password, const algorithmIdentifier& kdf, size_t keyLen) {
  if (kdf.Algorithm == kPBKDF2) return derivePBKDF2(kdf.Parameters, password, keyLen);
  if (kdf.Algorithm == kScrypt) return deriveScrypt(kdf.Parameters, password, keyLen);
  return base::Error::New(fmt::format(
      "the key's password is turned into a key with {}, which is not accepted; PBKDF2 or scrypt are",
      kdf.Algorithm));
}

}  // namespace

// Parameters keeps the tag and length because its readers check the tag themselves: a 16-byte IV
// is kept as 18 bytes, two of header and 16 of value. It stays empty when the algorithm has none.
base::Result<algorithmIdentifier> readAlgorithm(std::string_view& in) {
  auto id = der::ExpectIdentified(in);
  if (!id.ok()) return id.error();
  algorithmIdentifier a;
  a.Algorithm = std::move(id->oid);
  if (!id->rest.empty()) {
    auto param = der::Next(id->rest);
    if (!param.ok()) return param.error();
    a.Parameters = param->full;
  }
  return a;
}

base::Result<pbkdf2Params> readPBKDF2Params(std::string_view full) {
  auto body = der::Only(full, der::kSequence);
  if (!body.ok()) return body.error();
  pbkdf2Params p;
  auto salt = der::Expect(*body, der::kOctetString);
  if (!salt.ok()) return salt.error();
  p.Salt = salt->contents;
  if (auto err = der::ReadInt(*body, &p.IterationCount)) return err;
  if (auto err = der::ReadOptionalInt(*body, &p.KeyLength)) return err;
  // The two optional fields have different tags, an INTEGER for the key length and a SEQUENCE for
  // the hash, so a look at the next byte tells whether the hash is there even when the length was
  // left out.
  if (!body->empty() && static_cast<uint8_t>((*body)[0]) == der::kSequence) {
    auto prf = readAlgorithm(*body);
    if (!prf.ok()) return prf.error();
    p.PRF = std::move(*prf);
  }
  return p;
}

base::Result<scryptParams> readScryptParams(std::string_view full) {
  auto body = der::Only(full, der::kSequence);
  if (!body.ok()) return body.error();
  scryptParams p;
  auto salt = der::Expect(*body, der::kOctetString);
  if (!salt.ok()) return salt.error();
  p.Salt = salt->contents;
  // The list follows the order of the encoding, N, r, p; swapping entries would put a value in the
  // wrong field without an error.
  for (int64_t* f : {&p.CostParameter, &p.BlockSize, &p.ParallelizationParameter}) {
    if (auto err = der::ReadInt(*body, f)) return err;
  }
  if (auto err = der::ReadOptionalInt(*body, &p.KeyLength)) return err;
  return p;
}

base::Error checkPBKDF2Cost(int64_t iterations) {
  if (iterations < 1 || iterations > kMaxPBKDF2Iterations) {
    return base::Error::New(fmt::format("the key asks for {} PBKDF2 iterations; 1 to {} are accepted",
                                        iterations, kMaxPBKDF2Iterations));
  }
  return {};
}

// The single limits come first, so the product is only formed from small values and cannot
// overflow. It is needed as well: N=262144 with r=8 is within both limits but takes 256 MiB and is
// refused, while N=131072 with r=8 takes exactly 128 MiB and passes.
base::Error checkScryptCost(int64_t N, int64_t r, int64_t p) {
  const bool inRange = N >= 2 && N <= kMaxScryptN && r >= 1 && r <= kMaxScryptR && p >= 1 && p <= kMaxScryptP;
  if (!inRange || 128 * N * r > kMaxScryptMiB * 1024 * 1024) {
    return base::Error::New(fmt::format(
        "the key asks for scrypt N={} r={} p={}; at most N={}, r={}, p={} and {} MiB (128*N*r) are accepted",
        N, r, p, kMaxScryptN, kMaxScryptR, kMaxScryptP, kMaxScryptMiB));
  }
  return {};
}

bool unpad(std::string_view data, size_t blockSize, size_t* n) {
  // The loop below reads a whole block back from the end, so shorter data would index before its
  // start. On a refusal *n is left as it was.
  if (data.empty() || blockSize == 0 || data.size() < blockSize) return false;
  const size_t pad = static_cast<uint8_t>(data.back());
  // Every byte of the last block is compared; those before the padding count
  // for nothing, so the time taken does not tell where a mismatch lies.
  unsigned bad = 0;
  // With a block of 8 ending in 03 03 03, i = 0, 1 and 2 wrap below zero when 3 is subtracted,
  // which sets the top bit and selects the byte; from i = 3 on nothing is selected. An ending of
  // 02 03 03 leaves bad nonzero at i = 2.
  for (size_t i = 0; i < blockSize; ++i) {
    const unsigned b = static_cast<uint8_t>(data[data.size() - 1 - i]);
    // inPad is all ones when i < pad, else zero, without a branch.
    const unsigned inPad = 0u - static_cast<unsigned>((i - pad) >> (sizeof(size_t) * 8 - 1));
    bad |= (b ^ static_cast<unsigned>(pad)) & inPad;
  }
  // The range is tested after the loop: a last byte of 200 selects the whole block and is refused
  // here.
  if (pad == 0 || pad > blockSize || bad != 0) return false;
  *n = pad;
  return true;
}

base::Result<Key> DecryptPKCS8(std::string_view der, std::string_view password) {
  ossl::ClearErrorOnReturn guard;
  if (password.empty()) return base::Error::New("the key is encrypted; send its password");

  // EncryptedPrivateKeyInfo ::= SEQUENCE { AlgorithmIdentifier, OCTET STRING }
  auto parsed = [&]() -> base::Result<std::pair<algorithmIdentifier, std::string_view>> {
    auto body = der::Only(der, der::kSequence);
    if (!body.ok()) return body.error();
    auto alg = readAlgorithm(*body);
    if (!alg.ok()) return alg.error();
    auto data = der::Expect(*body, der::kOctetString);
    if (!data.ok()) return data.error();
    return std::pair{std::move(*alg), data->contents};
  }();
  // The reader's own error is dropped for one message, whichever part of the record was malformed.
  if (!parsed.ok()) {
    return base::Error::New("the encrypted key cannot be read (not PKCS#8 EncryptedPrivateKeyInfo)");
  }
  // Named members rather than a structured binding: clang 14, which builds
  // the fuzz targets, cannot capture a binding in the lambda below.
  const algorithmIdentifier& alg = parsed->first;
  const auto& encrypted = parsed->second;

  if (alg.Algorithm != kPBES2) {
    return base::Error::New(fmt::format(
        "the key is encrypted with {}, which is not accepted; re-encrypt it with PBES2 (openssl pkcs8 "
        "-topk8 -v2 aes-256-cbc) or send it as PKCS#12",
        alg.Algorithm));
  }

  // PBES2-params ::= SEQUENCE { keyDerivationFunc, encryptionScheme }
  auto pbes2 = [&]() -> base::Result<std::pair<algorithmIdentifier, algorithmIdentifier>> {
    auto body = der::Only(alg.Parameters, der::kSequence);
    if (!body.ok()) return body.error();
    auto kdf = readAlgorithm(*body);
    if (!kdf.ok()) return kdf.error();
    auto scheme = readAlgorithm(*body);
    if (!scheme.ok()) return scheme.error();
    return std::pair{std::move(*kdf), std::move(*scheme)};
  }();
  if (!pbes2.ok()) return base::Error::New("the key's PBES2 parameters cannot be read");
  const auto& [kdf, scheme] = *pbes2;

  // An unknown cipher or a bad IV is refused here, before any time is spent on the derivation.
  auto cipher = cipherFor(scheme);
  if (!cipher.ok()) return cipher.error();
  auto key = deriveKey(password, kdf, cipher->spec.keyLen);
  if (!key.ok()) return key.error();

  ossl::EVPCipherPtr evp(EVP_CIPHER_fetch(nullptr, cipher->spec.name, nullptr));
  ossl::EVPCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  // OpenSSL's padding is turned off so that unpad does that check. Left on, a wrong password would
  // fail in the final step with an OpenSSL error in place of the wrong-password text.
  if (!evp || !ctx ||
      EVP_DecryptInit_ex2(ctx.get(), evp.get(), reinterpret_cast<const unsigned char*>(key->view().data()),
                          reinterpret_cast<const unsigned char*>(cipher->iv.data()), nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    return base::Error::New(fmt::format("{}: {}", cipher->spec.name, ossl::TakeError()));
  }
  const size_t bs = cipher->spec.blockSize;
  // This also guarantees at least one full block for unpad.
  if (encrypted.empty() || encrypted.size() % bs != 0) {
    return base::Error::New("the encrypted key is not a whole number of cipher blocks");
  }

  // With padding off the output is as long as the input, so the buffer needs no spare block and
  // the total written must match its size.
  std::string plain(encrypted.size(), '\0');
  int outl = 0, finl = 0;
  bool ok =
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &outl,
                        reinterpret_cast<const unsigned char*>(encrypted.data()),
                        static_cast<int>(encrypted.size())) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + outl, &finl) == 1 &&
      static_cast<size_t>(outl + finl) == plain.size();
  // Copied and wiped before ok is tested, so partly decrypted bytes do not stay in the plain
  // buffer on failure.
  base::Secret text(plain);
  ::explicit_bzero(plain.data(), plain.size());
  if (!ok) return base::Error::New(fmt::format("{}: {}", cipher->spec.name, ossl::TakeError()));

  size_t padLen = 0;
  if (!unpad(text.view(), bs, &padLen)) return wrongPassword();
  // A wrong password still gives valid padding about once in 256 tries, mostly by a last byte of
  // 01, so the parser is the second test and its failure gets the same answer. For 1232 decrypted
  // bytes ending in 13 copies of 13, the first 1219 are parsed.
  auto parsedKey = parseKeyDER("PRIVATE KEY", text.view().substr(0, text.size() - padLen));
  if (!parsedKey.ok()) return wrongPassword();
  return parsedKey;
}

}  // namespace pki
