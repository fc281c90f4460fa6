/*
 * Checks signatures by handing them back to OpenSSL and by a known HMAC answer. ECDSA signatures
 * leave Sign as raw halves, so the tests turn them into DER with ECDSAToDER before verifyDER sees
 * them. The flattened form is decoded again and verified over the texts it carries. The last test
 * feeds in a key type and signature bytes that must give errors.
 */
#include "acme/jose/jws.h"

#include <gtest/gtest.h>

#include "acme/jose/base64url.h"
#include "acme/jose/jwk.h"
#include "internal/jsonio/decode.h"
#include "internal/ossl/ossl.h"

namespace jose {
namespace {

std::string hex(std::string_view b) {
  std::string out;
  // c is unsigned so that bytes from 0x80 up do not turn negative; the width of two keeps the zero
  // of 0x0a, "0a".
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

bool verifyDER(EVP_PKEY* key, const EVP_MD* md, std::string_view input, std::string_view sig) {
  ossl::EVPMDCtxPtr ctx(EVP_MD_CTX_new());
  EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key);
  // Only 1 means a match; a mismatch and an error both count as false.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
}

TEST(Sign, EachKeySignsWithItsAlgorithm) {
  struct Case {
    std::string name;
    ossl::EVPPKeyPtr key;
    std::string alg;
    size_t rawSize;  // 0 for RSA
    const EVP_MD* md;
  };
  std::vector<Case> cases;
  cases.push_back({"p256", ossl::EVPPKeyPtr(EVP_EC_gen("P-256")), "ES256", 64, EVP_sha256()});
  cases.push_back({"p384", ossl::EVPPKeyPtr(EVP_EC_gen("P-384")), "ES384", 96, EVP_sha384()});
  // 521 bits need 66 bytes, so the two halves make 132, not 128.
  cases.push_back({"p521", ossl::EVPPKeyPtr(EVP_EC_gen("P-521")), "ES512", 132, EVP_sha512()});
  cases.push_back({"rsa", ossl::EVPPKeyPtr(EVP_RSA_gen(2048)), "RS256", 0, EVP_sha256()});
  for (Case& c : cases) {
    auto alg = Algorithm(c.key.get());
    ASSERT_TRUE(alg.ok()) << c.name;
    EXPECT_EQ(*alg, c.alg);
    auto sig = Sign(c.key.get(), "signing input");
    ASSERT_TRUE(sig.ok()) << c.name << ": " << sig.error().Text();
    // An RSA signature is verified as it comes; only the EC cases replace this with DER.
    std::string der = *sig;
    if (c.rawSize != 0) {
      EXPECT_EQ(sig->size(), c.rawSize) << c.name;
      auto d = ECDSAToDER(*sig);
      ASSERT_TRUE(d.ok());
      der = *d;
      // DER drops leading zeros and the way back pads them again, so the round trip must give the
      // very same bytes.
      auto back = ECDSAFromDER(der, c.rawSize / 2);
      ASSERT_TRUE(back.ok());
      EXPECT_EQ(*back, *sig);
    }
    EXPECT_TRUE(verifyDER(c.key.get(), c.md, "signing input", der)) << c.name;
    // One changed letter has to fail, or the check above would prove nothing.
    EXPECT_FALSE(verifyDER(c.key.get(), c.md, "signing inpuT", der)) << c.name;
  }
}

TEST(HS256, MatchesTheKnownAnswer) {
  // RFC 4231, test case 2.
  EXPECT_EQ(hex(HS256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(SignFlattened, SignsTheProtectedTextAndPayloadAsSent) {
  ossl::EVPPKeyPtr key(EVP_EC_gen("P-256"));
  // jwk is empty here, so the expected header text below has no such member.
  Header h{"ES256", {}, "https://ca.example/acme/account/1", "n0nce", "https://ca.example/acme/new-order"};
  auto jws = SignFlattened(key.get(), h, R"({"identifiers":[]})");
  ASSERT_TRUE(jws.ok()) << jws.error().Text();
  Flattened f;
  ASSERT_FALSE(jsonio::Decode(*jws, f));
  auto prot = DecodeBase64URL(f.protected_);
  ASSERT_TRUE(prot.ok());
  EXPECT_EQ(*prot, R"({"alg":"ES256","kid":"https://ca.example/acme/account/1","nonce":"n0nce",)"
                   R"("url":"https://ca.example/acme/new-order"})");
  EXPECT_EQ(*DecodeBase64URL(f.payload), R"({"identifiers":[]})");
  auto der = ECDSAToDER(*DecodeBase64URL(f.signature));
  ASSERT_TRUE(der.ok());
  // Verified over the texts as decoded from the JSON, not over a fresh encoding, which could hide
  // a difference.
  EXPECT_TRUE(verifyDER(key.get(), EVP_sha256(), f.protected_ + "." + f.payload, *der));

  // Decoding into f again replaces the members of the first JWS, so the MAC is computed over the
  // new texts.
  auto mac = MACFlattened("0123456789abcdef", Header{"HS256", {}, "kid-1", "", "u"}, "{}");
  ASSERT_TRUE(mac.ok());
  ASSERT_FALSE(jsonio::Decode(*mac, f));
  EXPECT_EQ(*DecodeBase64URL(f.signature), HS256("0123456789abcdef", f.protected_ + "." + f.payload));
}

TEST(Sign, RefusesKeysACMEDoesNotSignWith) {
  ossl::EVPPKeyPtr ed(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  EXPECT_FALSE(Algorithm(ed.get()).ok());
  EXPECT_FALSE(Sign(ed.get(), "x").ok());
  // Three bytes do not split into halves, and "not der" starts with 0x6e where a DER sequence
  // starts with 0x30.
  EXPECT_FALSE(ECDSAToDER("abc").ok());
  EXPECT_FALSE(ECDSAFromDER("not der", 32).ok());
}

}  // namespace
}  // namespace jose
