/*
 * Posts signed requests to a test server and compares the status and problem detail that come
 * back, so the wording of errors is pinned as well as the outcome. Each case in a table builds one
 * request from a shared World of keys and accounts, and the parameterized test sends it and
 * decodes the reply. World is not reset between cases, so registered accounts, spent nonces and
 * clock moves carry over. Two further tests cover nonce reuse, on a server of its own, and
 * parseJWK() called directly.
 */
#include <gtest/gtest.h>

#include "acme/jose/base64url.h"
#include "acme/jose/jws.h"
#include "acme/server/server.h"
#include "acme/server/testing/client.h"
#include "internal/jsonio/decode.h"
#include "internal/jsonio/encode.h"

namespace acmeserver {
namespace {

using jose::Base64URL;
using testing::Harness;
using testing::HeaderFor;
using testing::Key;
using testing::NewKey;
using testing::Sign;

// A request ready to post. The target is kept apart from the url signed inside body, so a case can
// make the two differ.
struct Sent {
  std::string target;
  std::string body;
  std::string contentType = "application/jose+json";
};

// The keys and the account the cases sign with, made once.
struct World {
  Harness h;
  Key p256 = NewKey("P-256");
  Key p384 = NewKey("P-384");
  Key p521 = NewKey("P-521");
  Key rsa = NewKey("RSA2048");
  Key rsa1024 = NewKey("RSA1024");
  // Registered and then deactivated by the constructor, so its kid names an account that exists
  // but is not valid.
  Key gone = NewKey("P-256");
  std::string acct, goneAcct;

  World() {
    // Because p256 is registered here, a later good /new-account request with it gets 200, while
    // keys first seen by their case get 201.
    acct = h.d().Register(p256);
    goneAcct = h.d().Register(gone);
    // Deactivation is itself a request signed under the account's kid. The base is cut from the
    // account URL because the first use of it here is as a path.
    h.d().Post(gone, goneAcct.substr(std::string(Harness::kBase).size()), R"({"status":"deactivated"})",
               goneAcct);
  }
  std::string path(const std::string& url) const { return url.substr(std::string(Harness::kBase).size()); }
  std::string nonce() { return h.d().Nonce(); }
  // Takes a fresh nonce from the server on each call. Without a kid the header carries the key's
  // jwk; with one it carries the kid instead.
  jose::Header header(const Key& k, std::string_view p, std::string kid = "") {
    return HeaderFor(k, Harness::kBase, p, nonce(), std::move(kid));
  }
  // A signed request with a changed part.
  Sent with(const Key& k, std::string p, const std::function<void(jose::Header&)>& edit,
            std::string payload = "{}", std::string kid = "") {
    jose::Header hd = header(k, p, std::move(kid));
    // The edit runs before signing, so the signature covers the changed header and a refusal comes
    // from the changed part, not from a broken signature.
    edit(hd);
    return {p, Sign(k, hd, payload)};
  }
  // A flattened JWS put together by hand from its three texts.
  static std::string parts(const std::string& prot, const std::string& payload, const std::string& sig) {
    // Nothing is encoded to base64url or signed here, so a case can pass texts with fill, or a
    // payload that no longer matches its signature.
    return jsonio::Encode(jose::Flattened{prot, payload, sig}).value();
  }
  Sent jwk(std::string jwkJSON) {
    jose::Header hd = header(p256, "/new-account");
    // p256 still signs, whatever key the header now shows. The cases using this offer keys that
    // parseJWK() refuses, so the mismatch is not reached.
    hd.jwk.text = std::move(jwkJSON);
    return {"/new-account", Sign(p256, hd, "{}")};
  }
};

struct Case {
  // Becomes part of the gtest name, so it may hold only letters, digits and underscores and must
  // be unique in the table.
  std::string name;
  // Called when the test runs, not when the table is built, so nonces are fresh and the World is
  // not made just to list the tests.
  std::function<Sent(World&)> make;
  int status;
  std::string type;    // short type; "" for success
  std::string detail;  // exact; a trailing "*" matches any rest
  // gtest finds this by argument lookup and prints the case's name instead of its raw bytes.
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

// Built on first use and never destroyed, so the keys are generated once per process and no
// teardown runs at exit.
World& world() {
  static World* w = new World();
  return *w;
}

class JWS : public ::testing::TestWithParam<Case> {};

TEST_P(JWS, IsVerifiedInOrder) {
  const Case& c = GetParam();
  World& w = world();
  Sent s = c.make(w);
  HTTPResponse r = w.h.d().Do("POST", s.target, s.body, s.contentType);
  EXPECT_EQ(r.status, c.status) << r.body;
  // A success carries no problem document, so the checks below would have nothing to decode.
  if (c.type.empty()) return;
  problem p;
  // Decode() returns an error that tests true on failure, so false here means that the reply was
  // read.
  ASSERT_FALSE(jsonio::Decode(r.body, p)) << r.body;
  EXPECT_EQ(p.type, "urn:ietf:params:acme:error:" + c.type);
  EXPECT_EQ(p.status, c.status);
  // Both sides are cut to the length before the star; a shorter reply still fails, since substr
  // then gives less text.
  if (c.detail.ends_with('*')) {
    EXPECT_EQ(p.detail.substr(0, c.detail.size() - 1), c.detail.substr(0, c.detail.size() - 1)) << p.detail;
  } else {
    EXPECT_EQ(p.detail, c.detail);
  }
}

// Makes a new 2048-bit key and swaps only its exponent, given in base64url, so the modulus passes
// and e alone decides the result.
std::string rsaJWK(const std::string& e) {
  Key k = NewKey("RSA2048");
  std::string jwk = k.jwk;
  // "AQAB" is 65537 and takes 6 characters with its quotes. The "AQAA" used below is 65536,
  // refused because it is even.
  return jwk.replace(jwk.find("\"AQAB\""), 6, "\"" + e + "\"");
}

INSTANTIATE_TEST_SUITE_P(
    Table, JWS,
    ::testing::ValuesIn(std::vector<Case>{
        {"good_es256",
         [](World& w) {
           return Sent{"/new-account", Sign(w.p256, w.header(w.p256, "/new-account"), "{}")};
         },
         200, "", ""},
        {"good_es384_new",
         [](World& w) {
           // The 201 depends on no earlier case having registered p384; nested_payload also signs
           // with it but is refused.
           return Sent{"/new-account", Sign(w.p384, w.header(w.p384, "/new-account"), "{}")};
         },
         201, "", ""},
        {"good_es512_new",
         [](World& w) {
           return Sent{"/new-account", Sign(w.p521, w.header(w.p521, "/new-account"), "{}")};
         },
         201, "", ""},
        {"good_rs256_new",
         [](World& w) {
           return Sent{"/new-account", Sign(w.rsa, w.header(w.rsa, "/new-account"), "{}")};
         },
         201, "", ""},
        {"content_type_with_charset",
         [](World& w) {
           Sent s{"/new-account", Sign(w.p256, w.header(w.p256, "/new-account"), "{}")};
           s.contentType = "application/jose+json; charset=utf-8";
           return s;
         },
         415, "malformed",
         "Content-Type must be application/jose+json, not \"application/jose+json; charset=utf-8\""},
        {"body_of_65536_read",
         [](World& w) {
           // Trailing spaces are valid JSON whitespace, so the padded body still decodes and only
           // its size is being tested. At exactly kMaxBody bytes it passes.
           Sent s{"/new-account", Sign(w.p256, w.header(w.p256, "/new-account"), "{}")};
           s.body.resize(kMaxBody, ' ');
           return s;
         },
         200, "", ""},
        {"body_of_65537_refused",
         [](World& w) {
           Sent s{"/new-account", Sign(w.p256, w.header(w.p256, "/new-account"), "{}")};
           // One byte more than the case above is enough to be refused, before any JSON is read.
           s.body.resize(kMaxBody + 1, ' ');
           return s;
         },
         400, "malformed", "the body could not be read or is over 65536 bytes"},
        {"nested_30000_arrays",
         [](World&) {
           // The 60000 bytes stay under the body limit, so it is the depth that is refused and not
           // the size.
           return Sent{"/new-account", std::string(30000, '[') + std::string(30000, ']')};
         },
         400, "malformed", "not a flattened JWS: JSON input nested too deeply"},
        {"nested_payload",
         [](World& w) {
           // The 40000 brackets grow to 53334 characters in base64url, still within the body
           // limit. The signature is good, and the detail has no "payload: " prefix because
           // verify() only decodes the base64url, not the JSON inside it.
           return Sent{"/new-account", Sign(w.p384, w.header(w.p384, "/new-account"),
                                            std::string(20000, '[') + std::string(20000, ']'))};
         },
         400, "malformed", "JSON input nested too deeply"},
        {"not_an_object",
         [](World&) {
           return Sent{"/new-account", "[1]"};
         },
         400, "malformed", "not a flattened JWS: send an object, not a list"},
        {"protected_with_fill",
         [](World& w) {
           jose::Flattened f;
           (void)jsonio::Decode(Sign(w.p256, w.header(w.p256, "/new-account"), "{}"), f);
           // The position of the fill follows from the length of the header, so the expected
           // detail ends in a star.
           return Sent{"/new-account", World::parts(f.protected_ + "=", f.payload, f.signature)};
         },
         400, "malformed", "protected header: illegal base64url data at input byte *"},
        {"protected_not_json",
         [](World&) {
           // Only the header matters here, since it is decoded before the empty payload and
           // signature are looked at. The JSON position counts from 1, which makes the 'a' byte 2.
           return Sent{"/new-account", World::parts(Base64URL("{alg"), "", "")};
         },
         400, "malformed", "protected header: invalid character 'a' at byte 2 of the JSON input"},
        {"url_of_another_path",
         [](World& w) {
           return w.with(w.p256, "/new-account",
                         [](jose::Header& h) { h.url = std::string(Harness::kBase) + "/new-order"; });
         },
         401, "unauthorized", "the signed url \"https://ca.test/acme/new-order\" is not this request's"},
        {"url_with_the_query",
         [](World& w) {
           // Signed url and target agree here, yet the request is refused, because the server
           // compares with its path alone, without the query.
           Sent s = w.with(w.p256, "/new-account", [](jose::Header& h) { h.url += "?x=1"; });
           s.target += "?x=1";
           return s;
         },
         401, "unauthorized",
         "the signed url \"https://ca.test/acme/new-account?x=1\" is not this request's"},
        {"query_not_signed",
         [](World& w) {
           // The query is added after signing and is not part of the comparison, so the request
           // passes.
           Sent s{"/new-account", Sign(w.p256, w.header(w.p256, "/new-account"), "{}")};
           s.target += "?x=1";
           return s;
         },
         200, "", ""},
        {"nonce_never_issued",
         [](World& w) {
           return w.with(w.p256, "/new-account", [](jose::Header& h) { h.nonce = "AAAAAAAAAAAAAAAAAAAAAA"; });
         },
         400, "badNonce", "the nonce was not issued here, was used already, or is too old"},
        {"nonce_61_minutes_old",
         [](World& w) {
           Sent s{"/new-account", Sign(w.p256, w.header(w.p256, "/new-account"), "{}")};
           // The nonce was taken before the clock moved, so it is now too old. The World's clock
           // stays ahead, but later cases draw their nonces after the move.
           w.h.clock.Advance(std::chrono::minutes(61));
           return s;
         },
         400, "badNonce", "the nonce was not issued here, was used already, or is too old"},
        {"jwk_and_kid_on_new_account",
         [](World& w) { return w.with(w.p256, "/new-account", [&](jose::Header& h) { h.kid = w.acct; }); },
         400, "malformed", "this request must be signed with a jwk"},
        {"neither_on_new_account",
         [](World& w) { return w.with(w.p256, "/new-account", [](jose::Header& h) { h.jwk.text.clear(); }); },
         400, "malformed", "this request must be signed with a jwk"},
        {"kid_on_new_account",
         [](World& w) {
           // The empty edit leaves a normal kid request, properly signed by a valid account; what
           // is refused is using a kid on this route.
           return w.with(
               w.p256, "/new-account", [](jose::Header&) {}, "{}", w.acct);
         },
         400, "malformed", "this request must be signed with a jwk"},
        {"jwk_on_account_route",
         [](World& w) { return w.with(w.p256, w.path(w.acct), [](jose::Header&) {}); }, 400, "malformed",
         "this request must be signed with an account's kid"},
        {"kid_under_another_base",
         [](World& w) {
           // The path names a real account, but the kid does not start with this server's base, so
           // no lookup is made. The star stands for the rest of the account id.
           return w.with(
               w.p256, w.path(w.acct), [](jose::Header&) {}, "{}",
               "https://other.test/acme" + w.path(w.acct));
         },
         400, "accountDoesNotExist", "no account \"https://other.test/acme/account/1-*"},
        {"kid_of_no_account",
         [](World& w) {
           return w.with(
               w.p256, "/account/99-0000000000000000", [](jose::Header&) {}, "{}",
               std::string(Harness::kBase) + "/account/99-0000000000000000");
         },
         400, "accountDoesNotExist", "no account \"https://ca.test/acme/account/99-0000000000000000\""},
        {"deactivated_account",
         [](World& w) {
           // The status is checked in signer(), so the account is refused before the signature or
           // the empty payload is looked at.
           return w.with(
               w.gone, w.path(w.goneAcct), [](jose::Header&) {}, "", w.goneAcct);
         },
         401, "unauthorized", "the account is deactivated"},
        {"rsa_1024", [](World& w) { return w.jwk(w.rsa1024.jwk); }, 400, "badPublicKey",
         "jwk: an RSA key must be 2048 bits or more, with a small odd exponent"},
        {"rsa_even_exponent", [](World& w) { return w.jwk(rsaJWK("AQAA")); }, 400, "badPublicKey",
         "jwk: an RSA key must be 2048 bits or more, with a small odd exponent"},
        {"kty_okp",
         [](World& w) {
           return w.jwk(R"({"crv":"Ed25519","kty":"OKP","x":"11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo"})");
         },
         400, "badPublicKey", "jwk: key type \"OKP\" is not accepted"},
        {"bad_signature",
         [](World& w) {
           jose::Flattened f;
           (void)jsonio::Decode(Sign(w.p256, w.header(w.p256, "/new-account"), "{}"), f);
           // The payload is swapped after signing while header and signature stay as they were, so
           // every check before the signature passes.
           f.payload = Base64URL(R"({"contact":[]})");
           return Sent{"/new-account", World::parts(f.protected_, f.payload, f.signature)};
         },
         401, "unauthorized", "signature: does not verify"},
        {"signature_with_fill",
         [](World& w) {
           jose::Flattened f;
           (void)jsonio::Decode(Sign(w.p256, w.header(w.p256, "/new-account"), "{}"), f);
           // A P-256 signature is 64 bytes, or 86 base64url characters. Positions count from 0
           // here, so the added fill is at byte 86.
           return Sent{"/new-account", World::parts(f.protected_, f.payload, f.signature + "=")};
         },
         400, "malformed", "signature: illegal base64url data at input byte 86"},
        {"alg_none",
         [](World& w) { return w.with(w.p256, "/new-account", [](jose::Header& h) { h.alg = "none"; }); },
         401, "unauthorized", "signature: alg \"none\" does not go with the key"},
        {"alg_hs256",
         [](World& w) { return w.with(w.p256, "/new-account", [](jose::Header& h) { h.alg = "HS256"; }); },
         401, "unauthorized", "signature: alg \"HS256\" does not go with the key"},
        {"es384_with_p256",
         [](World& w) { return w.with(w.p256, "/new-account", [](jose::Header& h) { h.alg = "ES384"; }); },
         401, "unauthorized", "signature: alg \"ES384\" does not go with the key"},
        {"rsa_key_with_es256",
         [](World& w) { return w.with(w.rsa, "/new-account", [](jose::Header& h) { h.alg = "ES256"; }); },
         401, "unauthorized", "signature: alg \"ES256\" does not go with an RSA key"},
        {"der_signature_of_70_bytes",
         [](World& w) {
           // DER length varies with the leading bits and bytes of r and s, so the loop signs
           // again, with a new nonce each time, until it gets 70 bytes. The wanted error is about
           // length: 70 is not the 64 bytes that P-256 requires.
           for (;;) {
             jose::Flattened f;
             (void)jsonio::Decode(Sign(w.p256, w.header(w.p256, "/new-account"), "{}"), f);
             auto der = jose::ECDSAToDER(*jose::DecodeBase64URL(f.signature));
             if (der->size() == 70)
               return Sent{"/new-account", World::parts(f.protected_, f.payload, Base64URL(*der))};
           }
         },
         401, "unauthorized", "signature: an ECDSA signature of the wrong length"},
        {"payload_with_fill",
         [](World& w) {
           // Built step by step because the signature has to cover the payload with its fill.
           // "e30=" is the padded form of "{}"; the signature then verifies, and only the decoding
           // that follows can refuse it, at byte 3.
           jose::Header hd = w.header(w.p256, "/new-account");
           std::string prot = Base64URL(jsonio::Encode(hd).value());
           std::string payload = "e30=";
           std::string sig = Base64URL(*jose::Sign(w.p256.pkey.get(), prot + "." + payload));
           return Sent{"/new-account", World::parts(prot, payload, sig)};
         },
         400, "malformed", "payload: illegal base64url data at input byte 3"},
    }),
    [](const ::testing::TestParamInfo<Case>& i) { return i.param.name; });

// The nonce is spent when it is checked, before the signature: a request
// that fails afterwards cannot be sent again with the same nonce.
TEST(JWSNonce, IsSpentEvenWhenTheRequestFails) {
  // A separate server, so the new key is unknown to it and the first request gets 201.
  Harness h;
  Key k = NewKey("P-256");
  std::string good = Sign(k, HeaderFor(k, Harness::kBase, "/new-account", h.d().Nonce()), "{}");
  EXPECT_EQ(h.d().Do("POST", "/new-account", good).status, 201);
  HTTPResponse replay = h.d().Do("POST", "/new-account", good);
  EXPECT_EQ(replay.status, 400);
  EXPECT_NE(replay.body.find("badNonce"), std::string::npos);

  jose::Header hd = HeaderFor(k, Harness::kBase, "/new-account", h.d().Nonce());
  jose::Flattened f;
  ASSERT_FALSE(jsonio::Decode(Sign(k, hd, "{}"), f));
  // Keeps the header, and so the nonce, of a good request but changes the payload, which makes the
  // signature fail.
  std::string forged = World::parts(f.protected_, Base64URL("{\"x\":1}"), f.signature);
  EXPECT_EQ(h.d().Do("POST", "/new-account", forged).status, 401);
  // The untouched original would have verified, but the forged request has already spent its
  // nonce.
  EXPECT_NE(h.d()
                .Do("POST", "/new-account", World::parts(f.protected_, f.payload, f.signature))
                .body.find("badNonce"),
            std::string::npos);
}

// The external account binding reads JWKs with the same rules.
TEST(ParseJWK, AcceptsOnlyTheKeysItNames) {
  Key ec = NewKey("P-256");
  // The 5 skips the quoted name, the colon and the opening quote. A 32-byte coordinate takes 43
  // base64url characters without fill.
  std::string x = ec.jwk.substr(ec.jwk.find("\"x\":\"") + 5, 43);
  std::string y = ec.jwk.substr(ec.jwk.find("\"y\":\"") + 5, 43);
  auto yRaw = *jose::DecodeBase64URL(y);
  // Flipping the lowest bit moves y by one. A given x has at most two y values on the curve, so
  // the new point is practically certain to lie off it.
  yRaw.back() = static_cast<char>(yRaw.back() ^ 1);
  struct JCase {
    std::string name, jwk, err;
  };
  // An empty err means the key must be accepted. The two large exponents sit on either side of the
  // limit: 2^31 - 1 has 31 bits and passes, 2^31 + 1 has 32 and fails, though both are odd.
  for (const JCase& c : std::vector<JCase>{
           {"p256", ec.jwk, ""},
           {"rsa2048_65537", NewKey("RSA2048").jwk, ""},
           {"exponent_2_31_minus_1", rsaJWK("f____w"), ""},
           {"exponent_2_31_plus_1", rsaJWK("gAAAAQ"),
            "jwk: an RSA key must be 2048 bits or more, with a small odd exponent"},
           {"exponent_1", rsaJWK("AQ"),
            "jwk: an RSA key must be 2048 bits or more, with a small odd exponent"},
           {"other_curve", R"({"kty":"EC","crv":"P-192","x":"AA","y":"AA"})",
            "jwk: curve \"P-192\" is not accepted"},
           {"empty_number", R"({"kty":"EC","crv":"P-256","x":"","y":")" + y + "\"}",
            "jwk: a number is not base64url"},
           {"number_not_base64url", R"({"kty":"EC","crv":"P-256","x":"a+b","y":")" + y + "\"}",
            "jwk: a number is not base64url"},
           {"point_off_the_curve",
            R"({"kty":"EC","crv":"P-256","x":")" + x + R"(","y":")" + Base64URL(yRaw) + "\"}",
            "jwk: the point is not on curve P-256"},
           {"kty_in_lower_case", R"({"kty":"ec","crv":"P-256"})", "jwk: key type \"ec\" is not accepted"},
           {"not_json", "{", "jwk: unexpected end of JSON input"},
       }) {
    auto got = parseJWK(c.jwk);
    if (c.err.empty()) {
      EXPECT_TRUE(got.ok()) << c.name << ": " << got.error().Text();
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().Text(), c.err) << c.name;
    }
  }
}

}  // namespace
}  // namespace acmeserver
