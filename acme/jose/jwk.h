// Public keys as JSON Web Keys, and their RFC 7638 thumbprints. ACME names
// an account by its key's thumbprint and puts it in every challenge answer,
// so client and server must compute it byte for byte alike: the required
// members only, in lexical order, coordinates at the curve's full width and
// RSA numbers without leading zeros.
#pragma once

#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "internal/base/error.h"

namespace jose {

enum class Hash { kSHA256, kSHA384, kSHA512 };

// The digest a hash choice names.
const EVP_MD* DigestOf(Hash h);

// One of the curves ACME accounts may use.
struct Curve {
  std::string_view crv;    // the JWK name, "P-256"
  std::string_view group;  // the name OpenSSL gives the group
  size_t size;             // bytes of a coordinate, and of R and of S
  std::string_view alg;    // the JWS algorithm signing with it
  Hash hash;
};

// The curve of a JWK "crv" member; nullptr for any other.
const Curve* CurveNamed(std::string_view crv);

// The curve of an EC key; nullptr for another key type or curve.
const Curve* CurveOf(EVP_PKEY* key);

// The public JWK of an EC (P-256, P-384, P-521) or RSA key, as compact JSON:
// {"crv":..,"kty":"EC","x":..,"y":..} or {"e":..,"kty":"RSA","n":..}.
base::Result<std::string> PublicJWK(EVP_PKEY* key);

// The SHA-256 thumbprint of the key's public JWK, in base64url.
base::Result<std::string> Thumbprint(EVP_PKEY* key);

}  // namespace jose
