// JSON Web Signatures in the flattened JSON form ACME sends (RFC 7515 with
// the algorithms RFC 8555 asks for): ES256, ES384 and ES512 with the raw R
// and S halves, RS256, and HS256 for external account bindings.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include <openssl/evp.h>

#include "internal/base/error.h"
#include "internal/jsonio/describe.h"
#include "internal/jsonio/raw.h"

namespace jose {

// A flattened JWS: each member base64url text.
struct Flattened {
  std::string protected_;
  std::string payload;
  std::string signature;

  static constexpr auto json_fields() {
    using jsonio::F;
    return std::tuple{F("protected", &Flattened::protected_), F("payload", &Flattened::payload),
                      F("signature", &Flattened::signature)};
  }
};

// The protected header of an ACME request: a new account's request carries
// the key itself (jwk), every other request the account's URL (kid).
struct Header {
  std::string alg;
  jsonio::Verbatim jwk;
  std::string kid;
  std::string nonce;
  std::string url;

  static constexpr auto json_fields() {
    using jsonio::F;
    return std::tuple{F("alg", &Header::alg), F("jwk", &Header::jwk, jsonio::kSkipEmpty),
                      F("kid", &Header::kid, jsonio::kSkipEmpty),
                      F("nonce", &Header::nonce, jsonio::kSkipEmpty), F("url", &Header::url)};
  }
};

// The JWS algorithm a key signs with: ES256, ES384, ES512 by curve, RS256
// for RSA.
base::Result<std::string> Algorithm(EVP_PKEY* key);

// Signs input as that algorithm asks; an ECDSA signature comes back as R
// then S, each at the curve's width.
base::Result<std::string> Sign(EVP_PKEY* key, std::string_view input);

// HMAC-SHA256 of input under key.
std::string HS256(std::string_view key, std::string_view input);

// The raw R-then-S form of an ECDSA signature to its DER form and back; size
// is the width of one half.
base::Result<std::string> ECDSAToDER(std::string_view raw);
base::Result<std::string> ECDSAFromDER(std::string_view der, size_t size);

// The flattened JWS of payload under the header, signed by key, as JSON.
base::Result<std::string> SignFlattened(EVP_PKEY* key, const Header& header, std::string_view payload);

// The same for an external account binding: the header's alg is HS256 and
// the MAC key signs.
base::Result<std::string> MACFlattened(std::string_view macKey, const Header& header,
                                       std::string_view payload);

}  // namespace jose
