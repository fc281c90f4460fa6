/*
 * Signs text with an EC, RSA or MAC key and wraps the result as flattened JWS JSON. SignFlattened
 * and MACFlattened differ only in the callback they hand to flattened, which encodes header and
 * payload, has the joined text signed and encodes the signature. Sign chooses the digest by the
 * key. OpenSSL gives ECDSA signatures in DER, so Sign passes those through ECDSAFromDER to get two
 * halves of fixed width; ECDSAToDER is the inverse.
 */
#include "acme/jose/jws.h"

#include <functional>

#include <openssl/ecdsa.h>
#include <openssl/hmac.h>

#include "acme/jose/base64url.h"
#include "acme/jose/jwk.h"
#include "internal/jsonio/encode.h"
#include "internal/ossl/ossl.h"

namespace jose {

namespace {

using ossl::ECDSASigPtr;

std::string_view bytes(const unsigned char* p, size_t n) { return {reinterpret_cast<const char*>(p), n}; }
const unsigned char* data(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// The header's alg is written as the caller set it, so it must already name the algorithm that
// sign uses.
base::Result<std::string> flattened(const Header& header, std::string_view payload,
                                    const std::function<base::Result<std::string>(std::string_view)>& sign) {
  auto h = jsonio::Encode(header);
  if (!h) return h.error();
  Flattened f{Base64URL(*h), Base64URL(payload), {}};
  // The signature covers the base64url texts, not the JSON behind them, and f carries those same
  // texts, so a receiver can check exactly what was signed.
  auto sig = sign(f.protected_ + "." + f.payload);
  if (!sig) return sig.error();
  f.signature = Base64URL(*sig);
  return jsonio::Encode(f);
}

}  // namespace

base::Result<std::string> Algorithm(EVP_PKEY* key) {
  if (key != nullptr && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) return std::string("RS256");
  if (const Curve* c = CurveOf(key)) return std::string(c->alg);
  return base::Error::New("jws: only P-256, P-384, P-521 and RSA keys sign here");
}

base::Result<std::string> Sign(EVP_PKEY* key, std::string_view input) {
  ossl::ClearErrorOnReturn guard;
  const Curve* curve = CurveOf(key);
  bool rsa = key != nullptr && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA;
  if (curve == nullptr && !rsa)
    return base::Error::New("jws: only P-256, P-384, P-521 and RSA keys sign here");
  // curve is null for an RSA key, so rsa has to be tested before curve->hash is read.
  const EVP_MD* md = rsa ? EVP_sha256() : DigestOf(curve->hash);
  ossl::EVPMDCtxPtr ctx(EVP_MD_CTX_new());
  size_t len = 0;
  // With a null buffer EVP_DigestSign only reports the largest size. A DER signature is often
  // shorter, as its length varies with R and S, hence the resize after the second call.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, data(input), input.size()) != 1) {
    return base::Fail("jws: signing: {}", ossl::TakeError());
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, data(input),
                     input.size()) != 1) {
    return base::Fail("jws: signing: {}", ossl::TakeError());
  }
  sig.resize(len);
  if (rsa) return sig;
  return ECDSAFromDER(sig, curve->size);
}

std::string HS256(std::string_view key, std::string_view input) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data(input), input.size(), mac, &len);
  return std::string(bytes(mac, len));
}

base::Result<std::string> ECDSAToDER(std::string_view raw) {
  ossl::ClearErrorOnReturn guard;
  // An empty input would split into two empty halves and read as two zeros, so it is refused along
  // with odd lengths.
  if (raw.empty() || raw.size() % 2 != 0) return base::Error::New("jws: an ECDSA signature of odd length");
  size_t half = raw.size() / 2;
  ECDSASigPtr sig(ECDSA_SIG_new());
  ossl::BNPtr r(BN_bin2bn(data(raw), static_cast<int>(half), nullptr));
  ossl::BNPtr s(BN_bin2bn(data(raw.substr(half)), static_cast<int>(half), nullptr));
  // set0 takes the numbers over only when it succeeds. On failure r and s still free them; after
  // success they must let go, or both would be freed twice.
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) {
    return base::Fail("jws: an ECDSA signature: {}", ossl::TakeError());
  }
  // The signature owns both numbers now.
  r.release();
  s.release();
  unsigned char* der = nullptr;
  int n = i2d_ECDSA_SIG(sig.get(), &der);
  if (n <= 0) return base::Fail("jws: an ECDSA signature: {}", ossl::TakeError());
  // i2d allocated the buffer because der was null; the returned string copies it before owned
  // frees it.
  ossl::BytesPtr owned(der);
  return std::string(bytes(der, static_cast<size_t>(n)));
}

base::Result<std::string> ECDSAFromDER(std::string_view der, size_t size) {
  ossl::ClearErrorOnReturn guard;
  const unsigned char* p = data(der);
  ECDSASigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
  if (!sig) return base::Fail("jws: an ECDSA signature that does not decode: {}", ossl::TakeError());
  std::string out(2 * size, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // BN_bn2binpad fills with zeros on the left and fails when the number needs more than size
  // bytes. With size 32, a 31-byte R becomes one zero byte and those 31, and S still starts at
  // byte 32.
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), o, static_cast<int>(size)) < 0 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), o + size, static_cast<int>(size)) < 0) {
    return base::Error::New("jws: an ECDSA signature wider than its curve");
  }
  return out;
}

base::Result<std::string> SignFlattened(EVP_PKEY* key, const Header& header, std::string_view payload) {
  return flattened(header, payload, [key](std::string_view input) { return Sign(key, input); });
}

base::Result<std::string> MACFlattened(std::string_view macKey, const Header& header,
                                       std::string_view payload) {
  // flattened calls the lambda before it returns, so the captured view need not outlive this call.
  return flattened(header, payload, [macKey](std::string_view input) -> base::Result<std::string> {
    return HS256(macKey, input);
  });
}

}  // namespace jose
