/*
 * Checks the JSON form and the thumbprint of public keys against a published RSA example and
 * against freshly made EC keys. The RSA key is built from its modulus text, so one constant serves
 * both as input and as part of the expected JSON. The EC test draws keys until one has a short x
 * coordinate, then reads x back out of the JSON. The last test holds that another key type and
 * another curve are refused.
 */
#include "acme/jose/jwk.h"

#include <openssl/core_names.h>
#include <openssl/param_build.h>

#include <gtest/gtest.h>

#include "acme/jose/base64url.h"
#include "internal/ossl/ossl.h"

namespace jose {
namespace {

ossl::EVPPKeyPtr ecKey(const char* group) { return ossl::EVPPKeyPtr(EVP_EC_gen(group)); }

// The RSA key of RFC 7638's worked example, whose thumbprint that RFC gives.
constexpr const char* kExampleN =
    "0vx7agoebGcQSuuPiLJXZptN9nndrQmbXEps2aiAFbWhM78LhWx4cbbfAAtVT86zwu1RK7aPFFxuhDR1L6tSoc_"
    "BJECPebWKRXjBZCiFV4n3oknjhMs"
    "tn64tZ_2W-5JsGY4Hc5n9yBXArwl93lqt7_RN5w6Cf0h4QyQ5v-65YGjQR0_"
    "FDW2QvzqY368QQMicAtaSqzs8KJZgnYb9c7d0zgdAZHzu6qMQvRL5hajr"
    "n1n91CbOpbISD08qNLyrdkt-bFTWhAI4vMQFh6WeZu0fM4lFd2NcRwr3XPksINHaQ-G_xBniIqbw0Ls1jF44-csFCur-"
    "kEgU8awapJzKnqDKgw";

ossl::EVPPKeyPtr exampleRSA() {
  auto n = DecodeBase64URL(kExampleN);
  EXPECT_TRUE(n.ok());
  ossl::BNPtr bn(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(n->data()), static_cast<int>(n->size()), nullptr));
  ossl::BNPtr e(BN_new());
  // 65537 is the bytes 01 00 01, which base64url writes as the AQAB the test expects.
  BN_set_word(e.get(), 65537);
  ossl::ParamBuildPtr bld(OSSL_PARAM_BLD_new());
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn.get());
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get());
  // The builder only points at the two numbers until this call, so bn and e must live up to here.
  ossl::ParamsPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
  ossl::EVPPKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  EXPECT_EQ(EVP_PKEY_fromdata_init(ctx.get()), 1);
  EXPECT_EQ(EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()), 1);
  return ossl::EVPPKeyPtr(key);
}

TEST(Thumbprint, MatchesTheWorkedExample) {
  auto key = exampleRSA();
  auto jwk = PublicJWK(key.get());
  ASSERT_TRUE(jwk.ok()) << jwk.error().Text();
  EXPECT_EQ(*jwk, std::string(R"({"e":"AQAB","kty":"RSA","n":")") + kExampleN + "\"}");
  auto tp = Thumbprint(key.get());
  ASSERT_TRUE(tp.ok());
  EXPECT_EQ(*tp, "NzbLsXh8uDCcd-6MNwXF4W_7noWXFZAfHkxZsRGC9Xs");
}

// A coordinate whose top byte is zero keeps it: the thumbprint is over the
// curve's full width, or client and server would name one key two ways.
TEST(PublicJWK, WritesCoordinatesAtTheCurvesWidth) {
  struct Case {
    const char* group;
    const char* crv;
    size_t width;
  };
  for (const Case& c :
       std::vector<Case>{{"P-256", "P-256", 32}, {"P-384", "P-384", 48}, {"P-521", "P-521", 66}}) {
    ossl::EVPPKeyPtr key;
    // About one P-256 or P-384 key in 256 has a zero top byte, so 5000 tries all but surely meet
    // one. The top byte of a P-521 coordinate holds a single bit, so about every second key will
    // do.
    for (int i = 0; i < 5000; ++i) {
      key = ecKey(c.group);
      BIGNUM* x = nullptr;
      ASSERT_EQ(EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_EC_PUB_X, &x), 1);
      // x went in null, so OpenSSL allocated the number and the test has to free it.
      ossl::BNPtr owned(x);
      size_t n = static_cast<size_t>(BN_num_bytes(x));
      if (n < c.width) break;
    }
    ASSERT_EQ(CurveOf(key.get()), CurveNamed(c.crv));
    auto jwk = PublicJWK(key.get());
    ASSERT_TRUE(jwk.ok()) << jwk.error().Text();
    std::string prefix = std::string(R"({"crv":")") + c.crv + R"(","kty":"EC","x":")";
    ASSERT_EQ(jwk->rfind(prefix, 0), 0u) << *jwk;
    std::string x = jwk->substr(prefix.size(), jwk->find('"', prefix.size()) - prefix.size());
    auto raw = DecodeBase64URL(x);
    ASSERT_TRUE(raw.ok());
    EXPECT_EQ(raw->size(), c.width) << c.group;
    // Holds because the loop stopped at a short x: 31 bytes on P-256 come out as one zero byte and
    // those 31.
    EXPECT_EQ((*raw)[0], '\0') << c.group;
  }
}

TEST(PublicJWK, RefusesOtherKeys) {
  ossl::EVPPKeyPtr ed(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  EXPECT_FALSE(PublicJWK(ed.get()).ok());
  // This is an EC key too, so here the curve is refused and not the key type.
  auto k1 = ecKey("secp256k1");
  EXPECT_EQ(CurveOf(k1.get()), nullptr);
  EXPECT_FALSE(Thumbprint(k1.get()).ok());
}

}  // namespace
}  // namespace jose
