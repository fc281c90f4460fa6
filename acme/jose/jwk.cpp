/*
 * Writes the public half of an EC or RSA key as a JWK and derives its thumbprint. The thumbprint
 * is a hash over the exact JSON text, so PublicJWK emits only the required members, in
 * alphabetical order. The curve table supplies the names and coordinate widths this needs.
 */
#include "acme/jose/jwk.h"

#include <array>

#include <openssl/core_names.h>

#include "acme/jose/base64url.h"
#include "internal/jsonio/writer.h"
#include "internal/ossl/digest.h"
#include "internal/ossl/ossl.h"

namespace jose {

namespace {

// The second column is OpenSSL's group name, which CurveOf compares exactly. The width is the
// coordinate's size in whole bytes: 521 bits need 66.
constexpr std::array<Curve, 3> kCurves{{
    {"P-256", "prime256v1", 32, "ES256", Hash::kSHA256},
    {"P-384", "secp384r1", 48, "ES384", Hash::kSHA384},
    {"P-521", "secp521r1", 66, "ES512", Hash::kSHA512},
}};

// The number as unsigned big-endian bytes; width 0 means no leading zeros.
base::Result<std::string> numberParam(EVP_PKEY* key, const char* name, size_t width) {
  // Starts as null so that OpenSSL allocates the number; bn then frees it on every return.
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) {
    return base::Fail("jwk: the key has no {}: {}", name, ossl::TakeError());
  }
  ossl::BNPtr bn(raw);
  size_t n = static_cast<size_t>(BN_num_bytes(bn.get()));
  if (width == 0) width = n;
  // Shorter numbers are padded with zeros in front: a P-256 coordinate that fits in 31 bytes is
  // still written as 32.
  if (n > width) return base::Fail("jwk: the key's {} is wider than its curve", name);
  std::string out(width, '\0');
  if (BN_bn2binpad(bn.get(), reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(width)) < 0) {
    return base::Fail("jwk: the key's {} cannot be written: {}", name, ossl::TakeError());
  }
  return out;
}

void member(jsonio::Writer& w, std::string_view name, std::string_view value) {
  w.Key(name);
  w.String(value);
}

}  // namespace

const EVP_MD* DigestOf(Hash h) {
  switch (h) {
    case Hash::kSHA384:
      return EVP_sha384();
    case Hash::kSHA512:
      return EVP_sha512();
    // Covers kSHA256.
    default:
      return EVP_sha256();
  }
}

const Curve* CurveNamed(std::string_view crv) {
  for (const Curve& c : kCurves) {
    if (c.crv == crv) return &c;
  }
  return nullptr;
}

const Curve* CurveOf(EVP_PKEY* key) {
  ossl::ClearErrorOnReturn guard;
  // A null or non-EC key gives nullptr, the same result as a curve outside the table.
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return nullptr;
  char group[64];
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) != 1) {
    return nullptr;
  }
  std::string_view name(group, len);
  for (const Curve& c : kCurves) {
    if (c.group == name) return &c;
  }
  return nullptr;
}

base::Result<std::string> PublicJWK(EVP_PKEY* key) {
  ossl::ClearErrorOnReturn guard;
  if (key == nullptr) return base::Error::New("jwk: no key");
  jsonio::Writer w;
  w.BeginObject();
  int id = EVP_PKEY_get_base_id(key);
  if (id == EVP_PKEY_EC) {
    const Curve* c = CurveOf(key);
    if (c == nullptr) return base::Error::New("jwk: the key's curve is not one of P-256, P-384 and P-521");
    auto x = numberParam(key, OSSL_PKEY_PARAM_EC_PUB_X, c->size);
    if (!x) return x.error();
    auto y = numberParam(key, OSSL_PKEY_PARAM_EC_PUB_Y, c->size);
    if (!y) return y.error();
    // Keep this order: moving or adding a member changes the thumbprint of every EC key.
    member(w, "crv", c->crv);
    member(w, "kty", "EC");
    member(w, "x", Base64URL(*x));
    member(w, "y", Base64URL(*y));
  } else if (id == EVP_PKEY_RSA) {
    // RSA numbers take their shortest form, unlike coordinates: the exponent 65537 is the bytes 01
    // 00 01, written "AQAB".
    auto n = numberParam(key, OSSL_PKEY_PARAM_RSA_N, 0);
    if (!n) return n.error();
    auto e = numberParam(key, OSSL_PKEY_PARAM_RSA_E, 0);
    if (!e) return e.error();
    member(w, "e", Base64URL(*e));
    member(w, "kty", "RSA");
    member(w, "n", Base64URL(*n));
  } else {
    return base::Error::New("jwk: only EC and RSA keys have a JWK here");
  }
  w.EndObject();
  return w.Take();
}

base::Result<std::string> Thumbprint(EVP_PKEY* key) {
  auto jwk = PublicJWK(key);
  if (!jwk) return jwk.error();
  // SHA-256 whatever the key's type or curve; the hash listed for its curve plays no part.
  return Base64URL(ossl::SHA256Sum(*jwk));
}

}  // namespace jose
