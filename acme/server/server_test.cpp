/*
 * Checks the server at its edges: what New refuses, how paths and methods are routed, how signed
 * replies are framed and logged, and how long nonces and orders last. Apart from the one for New,
 * the tests build a Harness, which gives them a server, its clock and a client to send requests
 * with. ServerPeer reaches the private tables that no reply shows. Expiry is tested by advancing
 * the clock or by handing Sweep a chosen moment, so limits can be hit exactly.
 */
#include "acme/server/server.h"

#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "acme/server/testing/client.h"
#include "internal/jsonio/encode.h"

namespace acmeserver {
namespace {

using testing::Harness;
using testing::NewKey;

// An empty err marks a case that must succeed. The first case has both faults, so its error proves
// that the issuer is looked at first. "acme//" loses one slash only, which leaves
// "acme//directory".
TEST(New, ChecksTheIssuerFirstThenTheBaseURL) {
  struct Case {
    std::string name;
    bool issuer;
    std::string base, err, directory;
  };
  for (const Case& c : std::vector<Case>{
           {"no_issuer_and_bad_url", false, "ftp://ca", "acmeserver: an Issuer is needed", ""},
           {"other_scheme", true, "ftp://ca",
            "acmeserver: BaseURL \"ftp://ca\" is not an http or https address", ""},
           {"capital_scheme", true, "HTTPS://ca",
            "acmeserver: BaseURL \"HTTPS://ca\" is not an http or https address", ""},
           {"one_slash_cut", true, "https://ca.example/acme/", "", "https://ca.example/acme/directory"},
           {"only_one_cut", true, "http://ca.example/acme//", "", "http://ca.example/acme//directory"},
       }) {
    Options o;
    o.BaseURL = c.base;
    if (c.issuer) o.Issuer = std::make_shared<testing::RefusingIssuer>();
    auto s = Server::New(std::move(o));
    if (!c.err.empty()) {
      ASSERT_FALSE(s.ok()) << c.name;
      EXPECT_EQ(s.error().Text(), c.err) << c.name;
    } else {
      ASSERT_TRUE(s.ok()) << c.name;
      EXPECT_EQ((*s)->DirectoryURL(), c.directory) << c.name;
    }
  }
}

TEST(Directory, NamesEveryRouteAndWhatNewAccountsNeed) {
  Harness plain;
  HTTPResponse w = plain.d().Do("GET", "/directory");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.Get("Content-Type"), "application/json");
  // Compared byte for byte, which pins the member order, the false that is still written and the
  // absence of an empty termsOfService.
  EXPECT_EQ(w.body,
            R"({"keyChange":"https://ca.test/acme/key-change","meta":{"externalAccountRequired":false},)"
            R"("newAccount":"https://ca.test/acme/new-account","newNonce":"https://ca.test/acme/new-nonce",)"
            R"("newOrder":"https://ca.test/acme/new-order","revokeCert":"https://ca.test/acme/revoke-cert"})"
            "\n");
  // The nonce and the index link are added in serveSigned, which this unsigned route never enters.
  EXPECT_EQ(w.Get("Replay-Nonce"), "");
  EXPECT_EQ(w.Get("Link"), "");

  // /directory has no HEAD row: the GET row answers and Serve drops the body.
  HTTPResponse head = plain.d().Do("HEAD", "/directory");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Get("Content-Type"), "application/json");
  EXPECT_EQ(head.body, "");

  Options o;
  o.EAB.emplace("kid-1", base::Secret("0123456789abcdef"));
  o.TermsOfService = "https://ca.test/terms?a=1&b=<2>";
  Harness bound(std::move(o));
  EXPECT_NE(
      bound.d()
          .Do("GET", "/directory")
          .body.find(
              R"("meta":{"externalAccountRequired":true,"termsOfService":"https://ca.test/terms?a=1\u0026b=\u003c2\u003e"})"),
      std::string::npos);
}

TEST(Router, AnswersUnknownPathsAndMethodsWithItsOwnReplies) {
  struct Case {
    std::string method, target;
    int status;
    std::string allow;
  };
  Harness h;
  // A 405 needs a pattern that fits the path, and Allow lists what that path takes; 404 is for
  // paths that fit none, such as "/account/" with its empty id. HEAD on /new-account is refused
  // because only a GET row can stand in for HEAD. The broken escape "%zz" gives a 400 before any
  // route is tried.
  for (const Case& c : std::vector<Case>{
           {"POST", "/directory", 405, "GET, HEAD"},
           {"GET", "/new-account", 405, "POST"},
           {"HEAD", "/new-account", 405, "POST"},
           {"GET", "/account/1-0123456789abcdef/orders", 404, ""},
           {"POST", "/account/1-0123456789abcdef/orders", 404, ""},
           {"POST", "/account/", 404, ""},
           {"GET", "/directory/", 404, ""},
           {"GET", "/nothing", 404, ""},
           {"GET", "/new-%zznonce", 400, ""},
       }) {
    HTTPResponse w = h.d().Do(c.method, c.target, "{}");
    EXPECT_EQ(w.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(w.Get("Allow"), c.allow) << c.method << " " << c.target;
    EXPECT_EQ(w.Get("Content-Type"), "text/plain; charset=utf-8") << c.target;
    EXPECT_EQ(w.Get("Replay-Nonce"), "") << c.target;
  }
  EXPECT_TRUE(h.Logs().empty());
}

TEST(NewNonce, HeadAndGetGiveAFreshUnstorableNonce) {
  Harness h;
  std::set<std::string> seen;
  for (auto [method, status] : std::vector<std::pair<std::string, int>>{{"HEAD", 200}, {"GET", 204}}) {
    HTTPResponse w = h.d().Do(method, "/new-nonce");
    EXPECT_EQ(w.status, status) << method;
    EXPECT_EQ(w.Get("Cache-Control"), "no-store");
    EXPECT_EQ(w.Get("Link"), "");
    EXPECT_EQ(w.body, "");
    std::string n(w.Get("Replay-Nonce"));
    EXPECT_TRUE(std::regex_match(n, std::regex("[A-Za-z0-9_-]{22}"))) << n;
    EXPECT_TRUE(seen.insert(n).second);
  }
}

TEST(Nonces, AreGoodOnceAndForAnHour) {
  Harness h;
  std::string n = ServerPeer::MintNonce(h.server());
  EXPECT_TRUE(ServerPeer::UseNonce(h.server(), n));
  EXPECT_FALSE(ServerPeer::UseNonce(h.server(), n));
  EXPECT_FALSE(ServerPeer::UseNonce(h.server(), "never-issued-here-xxxx"));

  // Two nonces minted at the same moment are needed because a use spends one: at exactly 60
  // minutes the first still passes, and at 61 the second is refused.
  std::string hour = ServerPeer::MintNonce(h.server());
  std::string late = ServerPeer::MintNonce(h.server());
  h.clock.Advance(std::chrono::minutes(60));
  EXPECT_TRUE(ServerPeer::UseNonce(h.server(), hour));
  h.clock.Advance(std::chrono::minutes(1));
  EXPECT_FALSE(ServerPeer::UseNonce(h.server(), late));

  // Minting drops the ones past their hour.
  std::string old = ServerPeer::MintNonce(h.server());
  h.clock.Advance(std::chrono::minutes(61));
  ServerPeer::MintNonce(h.server());
  // The one left is the nonce just minted, so minting itself dropped the 61-minute-old one before
  // UseNonce is asked about it.
  EXPECT_EQ(ServerPeer::Nonces(h.server()), 1u);
  EXPECT_FALSE(ServerPeer::UseNonce(h.server(), old));
}

TEST(Nonces, StayWithinTheLimit) {
  for (int64_t max : {2, 0}) {
    Options o;
    o.MaxNonces = max;
    Harness h(std::move(o));
    size_t limit = max > 0 ? static_cast<size_t>(max) : 10000;
    std::vector<std::string> held;
    for (size_t i = 0; i < limit; ++i) held.push_back(ServerPeer::MintNonce(h.server()));
    ASSERT_EQ(ServerPeer::Nonces(h.server()), limit);
    // One more than the limit: an older nonce has to give way, never the fresh one.
    std::string fresh = ServerPeer::MintNonce(h.server());
    EXPECT_EQ(ServerPeer::Nonces(h.server()), limit) << max;
    EXPECT_TRUE(ServerPeer::UseNonce(h.server(), fresh)) << max;
    size_t kept = 0;
    for (const std::string& n : held) kept += ServerPeer::UseNonce(h.server(), n) ? 1 : 0;
    // With a limit of 2, the third nonce pushes out one of the first two and 1 is left. The count
    // does not say which of them goes.
    EXPECT_EQ(kept, limit - 1) << max;
  }
}

TEST(IDs, CountAcrossEveryKindOfObject) {
  Harness h;
  auto key = NewKey("P-256");
  std::string acct = h.d().Register(key);
  ASSERT_TRUE(std::regex_match(acct, std::regex("https://ca\\.test/acme/account/1-[0-9a-f]{16}"))) << acct;
  // The account took number 1, so the five ids made here carry on with 2 to 6: one counter serves
  // all kinds of object.
  auto ids = ServerPeer::AddOrder(h.server(), "x", h.clock.Now(), true);
  ASSERT_EQ(ids.size(), 5u);
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_TRUE(std::regex_match(ids[i], std::regex(std::to_string(i + 2) + "-[0-9a-f]{16}"))) << ids[i];
  }
  EXPECT_NE(ids[0].substr(2), ids[1].substr(2));
}

TEST(Sweep, DropsExpiredOrdersWithEverythingTheyHold) {
  Harness h;
  ServerPeer::AddOrder(h.server(), "x", h.clock.Now().Add(std::chrono::seconds(-1)), true);
  ServerPeer::AddOrder(h.server(), "x", h.clock.Now().Add(std::chrono::seconds(-1)), false);
  // Expires at the very moment of the first sweep. An order lives up to and including its expiry,
  // so this one stays then and goes one nanosecond later.
  ServerPeer::AddOrder(h.server(), "x", h.clock.Now(), true);
  EXPECT_EQ(ServerPeer::Objects(h.server()), (std::vector<size_t>{3, 3, 6, 2}));
  ServerPeer::Sweep(h.server(), h.clock.Now());
  EXPECT_EQ(ServerPeer::Objects(h.server()), (std::vector<size_t>{1, 1, 2, 1}));
  ServerPeer::Sweep(h.server(), h.clock.Now().Add(std::chrono::nanoseconds(1)));
  EXPECT_EQ(ServerPeer::Objects(h.server()), (std::vector<size_t>{0, 0, 0, 0}));
}

// A sweep skips the table until its soonest expiry has passed, so that
// soonest must follow orders added out of expiry order and those left.
TEST(Sweep, FollowsTheSoonestExpiry) {
  Harness h;
  const base::Time t = h.clock.Now();
  ServerPeer::AddOrder(h.server(), "x", t.Add(std::chrono::seconds(10)), false);
  // Added second but first to expire. If the soonest expiry stayed at 10 seconds, the sweep at 6
  // would be skipped and all three orders would remain.
  ServerPeer::AddOrder(h.server(), "x", t.Add(std::chrono::seconds(5)), false);
  ServerPeer::AddOrder(h.server(), "x", t.Add(std::chrono::seconds(20)), false);
  ServerPeer::Sweep(h.server(), t.Add(std::chrono::seconds(6)));
  EXPECT_EQ(ServerPeer::Objects(h.server())[0], 2u);
  // The sweep at 6 left expiries at 10 and 20, so the soonest must now be 10; had it become 20,
  // this sweep would drop nothing.
  ServerPeer::Sweep(h.server(), t.Add(std::chrono::seconds(11)));
  EXPECT_EQ(ServerPeer::Objects(h.server())[0], 1u);
  ServerPeer::Sweep(h.server(), t.Add(std::chrono::seconds(21)));
  EXPECT_EQ(ServerPeer::Objects(h.server())[0], 0u);
  // The table is empty here, so the new order has to set the soonest expiry by itself.
  ServerPeer::AddOrder(h.server(), "x", t.Add(std::chrono::seconds(30)), false);
  ServerPeer::Sweep(h.server(), t.Add(std::chrono::seconds(31)));
  EXPECT_EQ(ServerPeer::Objects(h.server())[0], 0u);
}

// Every signed route's reply, a refusal as much as a success, carries a new
// nonce the client can use next, and the index link.
TEST(SignedRoutes, FrameEveryReply) {
  Harness h;
  auto key = NewKey("P-256");
  std::string acct = h.d().Register(key);
  auto other = NewKey("P-256");
  struct Case {
    std::string name;
    std::function<HTTPResponse()> send;
    int status;
    std::string type, detail;
  };
  // An empty type marks a success. Revoking by key and by account get the same 403, while the
  // unsigned request is stopped by verify with a 400 and never reaches the handler.
  std::vector<Case> cases{
      {"created", [&] { return h.d().Post(other, "/new-account", "{}"); }, 201, "", ""},
      {"found", [&] { return h.d().Post(key, "/new-account", "{}"); }, 200, "", ""},
      {"wrong_content_type", [&] { return h.d().Do("POST", "/new-account", "{}", "application/json"); }, 415,
       "malformed", "Content-Type must be application/jose+json, not \"application/json\""},
      {"revoke_by_jwk", [&] { return h.d().Post(key, "/revoke-cert", "{}"); }, 403, "unauthorized",
       "revocation is through the authority's own tools (cert.revoke), not ACME, here"},
      {"revoke_by_kid", [&] { return h.d().Post(key, "/revoke-cert", "{}", acct); }, 403, "unauthorized",
       "revocation is through the authority's own tools (cert.revoke), not ACME, here"},
      {"revoke_unsigned", [&] { return h.d().Do("POST", "/revoke-cert", "{}"); }, 400, "malformed",
       "protected header: unexpected end of JSON input"},
      {"key_change", [&] { return h.d().Post(key, "/key-change", "{}", acct); }, 403, "unauthorized",
       "key change is not offered here"},
  };
  std::set<std::string> nonces;
  for (const Case& c : cases) {
    HTTPResponse w = c.send();
    EXPECT_EQ(w.status, c.status) << c.name << ": " << w.body;
    EXPECT_EQ(w.Get("Link"), "<https://ca.test/acme/directory>;rel=\"index\"") << c.name;
    std::string n(w.Get("Replay-Nonce"));
    EXPECT_TRUE(nonces.insert(n).second) << c.name;
    if (c.type.empty()) {
      EXPECT_EQ(w.Get("Content-Type"), "application/json") << c.name;
      continue;
    }
    EXPECT_EQ(w.Get("Content-Type"), "application/problem+json") << c.name;
    EXPECT_EQ(w.Get("Retry-After"), "") << c.name;
    EXPECT_EQ(w.body, R"({"type":"urn:ietf:params:acme:error:)" + c.type + R"(","detail":)" +
                          jsonio::Encode(c.detail).value() + R"(,"status":)" + std::to_string(c.status) +
                          "}\n")
        << c.name;
  }
  // Each nonce must still be unspent after all the requests, so this also fails if the client uses
  // one from a reply for a later request.
  for (const std::string& n : nonces) EXPECT_TRUE(ServerPeer::UseNonce(h.server(), n));
  std::vector<std::string> logs = h.Logs();
  // Five of the seven cases are refusals, and finish logs only those.
  ASSERT_EQ(logs.size(), 5u);
  EXPECT_EQ(logs[0],
            "acme: refused \"/new-account\": Content-Type must be application/jose+json, not "
            "\"application/json\"");
}

// The request's path is outside text: a line feed in it stays inside the
// quotes of one log line, and a long one is cut.
TEST(SignedRoutes, LogThePathQuotedAndCut) {
  Harness h;
  // "%0A" is decoded to a real line feed, which still fits "{id}"; the wrong content type then
  // gets the request refused, and so logged with its path.
  h.d().Do("POST", "/account/1%0Aacme: refused forged", "{}", "text/plain");
  h.d().Do("POST", "/account/" + std::string(300, 'a'), "{}", "text/plain");
  auto logs = h.Logs();
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(
      logs[0],
      "acme: refused \"/account/1\\nacme: refused forged\": Content-Type must be application/jose+json, not "
      "\"text/plain\"");
  // The cut is at 120 characters: "/account/" takes 9, which leaves 111 of the 300 letters.
  EXPECT_EQ(logs[1], "acme: refused \"/account/" + std::string(111, 'a') +
                         "\": Content-Type must be application/jose+json, not \"text/plain\"");
}

}  // namespace
}  // namespace acmeserver
