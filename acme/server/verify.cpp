// Request authentication: every POST carries a flattened JWS, checked here
// before its route's handler runs.
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include "acme/jose/base64url.h"
#include "acme/jose/jwk.h"
#include "acme/jose/jws.h"
#include "acme/server/server.h"
#include "internal/base/text.h"
#include "internal/jsonio/decode.h"

namespace acmeserver {

namespace {

using jwsBody = jose::Flattened;

// Members of the decoded protected header. One left out of the JSON stays empty, which signer()
// reads as absent. The jwk is kept as raw JSON text, so it is parsed as a key only once signer()
// has settled that this request may carry one.
struct jwsHeader {
  std::string alg;
  std::string nonce;
  std::string url;
  jsonio::Verbatim jwk;
  std::string kid;
  static constexpr auto json_fields() {
    using jsonio::F;
    return std::tuple{F("alg", &jwsHeader::alg), F("nonce", &jwsHeader::nonce), F("url", &jwsHeader::url),
                      F("jwk", &jwsHeader::jwk), F("kid", &jwsHeader::kid)};
  }
};

// One struct serves both key types: parseJWK() reads crv, x and y for EC, or n and e for RSA. A
// number missing from the JSON stays empty and is then refused by number().
struct jwkFields {
  std::string kty, crv, x, y, n, e;
  static constexpr auto json_fields() {
    using jsonio::F;
    return std::tuple{F("kty", &jwkFields::kty), F("crv", &jwkFields::crv), F("x", &jwkFields::x),
                      F("y", &jwkFields::y),     F("n", &jwkFields::n),     F("e", &jwkFields::e)};
  }
};

using ossl::ParamBuildPtr;
using ossl::ParamsPtr;

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// A JWK number: unsigned big-endian bytes in base64url, never empty.
base::Result<ossl::BNPtr> number(std::string_view text) {
  auto raw = jose::DecodeBase64URL(text);
  if (!raw || raw->empty()) return base::Error::New("jwk: a number is not base64url");
  return ossl::BNPtr(BN_bin2bn(bytes(*raw), static_cast<int>(raw->size()), nullptr));
}

// Turns gathered parameters into a public key. The caller keeps bld, and whatever was pushed into
// it by reference must live until OSSL_PARAM_BLD_to_param has copied it here.
base::Result<ossl::EVPPKeyPtr> fromParams(const char* type, OSSL_PARAM_BLD* bld) {
  ParamsPtr params(OSSL_PARAM_BLD_to_param(bld));
  ossl::EVPPKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return base::Error::New(ossl::TakeError());
  }
  return ossl::EVPPKeyPtr(key);
}

// Encodes the point as 0x04, then x, then y, each c.size bytes wide; with the 32-byte coordinates
// of P-256 that makes 65 bytes. The builder refers to the buffer and does not copy it, so point
// has to outlive the call to fromParams().
base::Result<ossl::EVPPKeyPtr> ecKey(const jose::Curve& c, const BIGNUM* x, const BIGNUM* y) {
  std::string point(1 + 2 * c.size, '\0');
  point[0] = 0x04;  // uncompressed
  auto* p = reinterpret_cast<unsigned char*>(point.data());
  // Padding puts zeros before a short coordinate, so y starts at 1 + c.size whatever x is. A
  // number wider than c.size bytes gives -1 and is refused before a key is built.
  if (BN_bn2binpad(x, p + 1, static_cast<int>(c.size)) < 0 ||
      BN_bn2binpad(y, p + 1 + c.size, static_cast<int>(c.size)) < 0) {
    return base::Fail("the point is not on curve {}", c.crv);
  }
  ParamBuildPtr bld(OSSL_PARAM_BLD_new());
  if (!bld ||
      OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, c.group.data(),
                                      c.group.size()) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, p, point.size()) != 1) {
    return base::Error::New(ossl::TakeError());
  }
  auto key = fromParams("EC", bld.get());
  if (!key) return base::Fail("the point is not on curve {}", c.crv);
  return key;
}

}  // namespace

std::string digest(jose::Hash h, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, jose::DigestOf(h), nullptr);
  return std::string(reinterpret_cast<const char*>(out), len);
}

// signer() sends these errors to the client as badPublicKey details, each beginning with "jwk: ".
// number() adds that prefix itself, so its errors pass through unchanged, while those of ecKey()
// and fromParams() are wrapped here.
base::Result<ossl::EVPPKeyPtr> parseJWK(std::string_view raw) {
  ossl::ClearErrorOnReturn guard;
  jwkFields f;
  if (auto err = jsonio::Decode(raw, f)) return base::Fail("jwk: {}", base::Cause(err));
  if (f.kty == "EC") {
    const jose::Curve* c = jose::CurveNamed(f.crv);
    if (c == nullptr) return base::Fail("jwk: curve {} is not accepted", base::QuoteN(f.crv, 20));
    auto x = number(f.x);
    if (!x) return x.error();
    auto y = number(f.y);
    if (!y) return y.error();
    // Reading the point checks that it lies on the curve, which is all a
    // round trip through a SubjectPublicKeyInfo would add, at a fraction of
    // the cost of OpenSSL's decoder.
    auto key = ecKey(*c, x->get(), y->get());
    if (!key) return base::Fail("jwk: {}", base::Cause(key.error()));
    return key;
  }
  if (f.kty == "RSA") {
    // BN_num_bits counts from the highest set bit, so leading zero bytes cannot lift a shorter
    // modulus to 2048.
    auto n = number(f.n);
    if (!n) return n.error();
    auto e = number(f.e);
    if (!e) return e.error();
    // The exponent is odd, from 3 to 2^31 (which, being even, is out).
    if (BN_num_bits(n->get()) < 2048 || !BN_is_odd(e->get()) || BN_num_bits(e->get()) > 31 ||
        BN_cmp(e->get(), BN_value_one()) <= 0) {
      return base::Error::New("jwk: an RSA key must be 2048 bits or more, with a small odd exponent");
    }
    ParamBuildPtr bld(OSSL_PARAM_BLD_new());
    if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n->get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e->get()) != 1) {
      return base::Fail("jwk: {}", ossl::TakeError());
    }
    auto key = fromParams("RSA", bld.get());
    if (!key) return base::Fail("jwk: {}", base::Cause(key.error()));
    return key;
  }
  return base::Fail("jwk: key type {} is not accepted", base::QuoteN(f.kty, 10));
}

// The key decides which algorithm is right, and alg must name exactly that one, so a client cannot
// choose another hash or scheme. An empty Error means the signature holds; a null key ends at the
// last line as a type not accepted.
base::Error verifySignature(std::string_view alg, EVP_PKEY* key, std::string_view input,
                            std::string_view signature) {
  ossl::ClearErrorOnReturn guard;
  int type = key != nullptr ? EVP_PKEY_get_base_id(key) : EVP_PKEY_NONE;
  if (type == EVP_PKEY_EC) {
    const jose::Curve* c = jose::CurveOf(key);
    if (c == nullptr || alg != c->alg)
      return base::Fail("alg {} does not go with the key", base::QuoteN(alg, 10));
    // JWS carries r and s as two fixed-width halves, 64 bytes in all for P-256, so a DER signature
    // stops here. ECDSAToDER() then rewraps the halves in the form EVP_PKEY_verify expects.
    if (signature.size() != 2 * c->size) return base::Error::New("an ECDSA signature of the wrong length");
    auto der = jose::ECDSAToDER(signature);
    std::string sum = digest(c->hash, input);
    ossl::EVPPKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    // EVP_PKEY_verify gives 0 for a mismatch and a negative value for an error; comparing with 1
    // refuses both.
    if (!der || !ctx || EVP_PKEY_verify_init(ctx.get()) != 1 ||
        EVP_PKEY_verify(ctx.get(), bytes(*der), der->size(), bytes(sum), sum.size()) != 1) {
      return base::Error::New("does not verify");
    }
    return {};
  }
  if (type == EVP_PKEY_RSA) {
    if (alg != "RS256") return base::Fail("alg {} does not go with an RSA key", base::QuoteN(alg, 10));
    std::string sum = digest(jose::Hash::kSHA256, input);
    ossl::EVPPKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    // Padding and digest can be set only after EVP_PKEY_verify_init. Naming SHA-256 makes OpenSSL
    // check the hash identifier inside the PKCS #1 block as well as the hash itself.
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1) {
      return base::Fail("rsa: {}", ossl::TakeError());
    }
    if (EVP_PKEY_verify(ctx.get(), bytes(signature), signature.size(), bytes(sum), sum.size()) != 1) {
      return base::Error::New("rsa: the PKCS #1 v1.5 signature does not verify");
    }
    return {};
  }
  return base::Error::New("a key of a type not accepted");
}

// Returns the problem to send, or nullopt once r.key, r.payload and r.postAsGet are filled, plus
// r.acct when a kid was used. jwkMode says that the route expects the key in the request instead
// of an account.
std::optional<problem> Server::verify(request& r, bool jwkMode) {
  const HTTPRequest& h = *r.http;
  std::string_view ct = h.Header("Content-Type");
  // The match is exact, so even a parameter such as "; charset=utf-8" is refused.
  if (ct != "application/jose+json") {
    return fail(415, "malformed", "Content-Type must be application/jose+json, not {}", base::QuoteN(ct, 40));
  }
  if (h.bodyError || h.bodyTooLarge || h.body.size() > kMaxBody) {
    return fail(400, "malformed", "the body could not be read or is over {} bytes", kMaxBody);
  }
  jwsBody body;
  if (auto err = jsonio::Decode(h.body, body))
    return fail(400, "malformed", "not a flattened JWS: {}", err);
  auto prot = jose::DecodeBase64URL(body.protected_);
  if (!prot) return fail(400, "malformed", "protected header: {}", prot.error());
  jwsHeader hdr;
  if (auto err = jsonio::Decode(*prot, hdr)) return fail(400, "malformed", "protected header: {}", err);
  // The signed url ties the request to its route, so a JWS made for one route is refused on
  // another. The check precedes useNonce(), so a wrong url does not spend the nonce.
  if (hdr.url != url(r.path)) {
    return fail(401, "unauthorized", "the signed url {} is not this request's", base::QuoteN(hdr.url, 120));
  }
  if (!useNonce(hdr.nonce)) {
    return fail(400, "badNonce", "the nonce was not issued here, was used already, or is too old");
  }
  // This has to come before verifySignature(), which reads the r.key set here.
  if (auto p = signer(r, hdr.kid, hdr.jwk, jwkMode)) return p;
  auto sig = jose::DecodeBase64URL(body.signature);
  if (!sig) return fail(400, "malformed", "signature: {}", sig.error());
  // The signature covers the two base64url texts as received, joined by a dot, so nothing is
  // re-encoded.
  if (auto err = verifySignature(hdr.alg, r.key.get(), body.protected_ + "." + body.payload, *sig)) {
    return fail(401, "unauthorized", "signature: {}", err);
  }
  auto payload = jose::DecodeBase64URL(body.payload);
  if (!payload) return fail(400, "malformed", "payload: {}", payload.error());
  r.payload = std::move(*payload);
  // The test is on the encoded text: "{}" arrives as "e30" and so is not a POST-as-GET.
  r.postAsGet = body.payload.empty();
  return std::nullopt;
}

// Fills r.key from exactly one of jwk and kid; both together, or neither, reach the final error.
// In jwkMode a kid is still taken on /revoke-cert.
std::optional<problem> Server::signer(request& r, const std::string& kid, const jsonio::Verbatim& jwk,
                                      bool jwkMode) {
  bool hasJWK = !jwk.text.empty();
  if (jwkMode && hasJWK && kid.empty()) {
    auto key = parseJWK(jwk.text);
    if (!key) return fail(400, "badPublicKey", "{}", key.error());
    r.key = std::move(*key);
    return std::nullopt;
  }
  if (!hasJWK && !kid.empty() && (!jwkMode || r.path == "/revoke-cert")) {
    std::string prefix = url("/account/");
    std::lock_guard lock(mu_);
    auto it = kid.starts_with(prefix) ? accounts_.find(kid.substr(prefix.size())) : accounts_.end();
    if (it == accounts_.end())
      return fail(400, "accountDoesNotExist", "no account {}", base::QuoteN(kid, 120));
    account& a = it->second;
    if (a.status != "valid") return fail(401, "unauthorized", "the account is {}", a.status);
    // r.key frees its reference when the request is done with it, so it needs one of its own;
    // without this the account would be left holding a freed key.
    EVP_PKEY_up_ref(a.key.get());
    r.key.reset(a.key.get());
    r.acct = &a;
    return std::nullopt;
  }
  return fail(400, "malformed", "this request must be signed with {}",
              jwkMode ? "a jwk" : "an account's kid");
}

}  // namespace acmeserver
