/*
 * Drives new-account and account requests through a Harness, a test server with a signing client,
 * and checks status, exact reply and number of accounts held. Table rows supply the request and
 * the options; run and the Binding test turn each into a fresh server, one reply and its checks.
 * Separate tests cover what a single reply cannot show: an account changing over several steps,
 * threads racing for one key, and the account limit.
 */
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "acme/jose/base64url.h"
#include "acme/jose/jws.h"
#include "acme/server/server.h"
#include "acme/server/testing/client.h"
#include "internal/jsonio/decode.h"
#include "internal/jsonio/encode.h"

namespace acmeserver {
namespace {

using testing::Harness;
using testing::Key;
using testing::NewKey;

// Both eab() and the default argument of binding() use it, so a binding verifies unless a test
// passes another key.
constexpr const char* kMAC = "a-mac-key-of-32-bytes-for-tests!";

struct accountReply {
  std::vector<std::string> contact;
  std::string orders, status;
  static constexpr auto json_fields() {
    using jsonio::F;
    return std::tuple{F("contact", &accountReply::contact), F("orders", &accountReply::orders),
                      F("status", &accountReply::status)};
  }
};

// Turns an absolute URL from a Location header into the path Post takes. The URL must start with
// Harness::kBase; only its length is cut off, nothing is compared.
std::string path(const std::string& url) { return url.substr(std::string(Harness::kBase).size()); }

// A binding of the key's JWK under kid, as an EAB client makes it.
std::string binding(const Key& bound, const std::string& kid, const std::string& mac = kMAC,
                    const std::string& alg = "HS256",
                    const std::string& url = std::string(Harness::kBase) + "/new-account") {
  // The key being bound travels as the payload, its JWK, while the MAC key signs. Changing one
  // argument at a time gives each refusal its own cause.
  jose::Header h{alg, {}, kid, "", url};
  return jose::MACFlattened(mac, h, bound.jwk).value();
}

struct Case {
  std::string name;
  std::function<HTTPResponse(Harness&)> send;
  int status;
  // An empty type marks a row that expects success; run then compares body and Location instead of
  // the problem.
  std::string type, detail;  // for refusals
  std::string body;          // for replies: exact, with ORDERS for the orders URL
  size_t accounts;           // held afterwards
};

struct Row {
  Case c;
  // A function, so each run builds its own Options, which it can then move into the Harness.
  std::function<Options()> opts;
  friend void PrintTo(const Row& r, std::ostream* os) { *os << r.c.name; }
};

Options terms() {
  Options o;
  o.TermsOfService = "https://ca.test/terms";
  return o;
}

Options eab() {
  Options o;
  o.EAB.emplace("kid-1", base::Secret(kMAC));
  return o;
}

// Sends one request to a new server. The account count is checked for refusals as well, which
// catches a request that is refused but leaves an account behind.
void run(const Case& c, Options o) {
  Harness h(std::move(o));
  HTTPResponse w = c.send(h);
  EXPECT_EQ(w.status, c.status) << c.name << ": " << w.body;
  EXPECT_EQ(ServerPeer::Accounts(h.server()), c.accounts) << c.name;
  if (!c.type.empty()) {
    problem p;
    ASSERT_FALSE(jsonio::Decode(w.body, p)) << c.name;
    EXPECT_EQ(p.type, "urn:ietf:params:acme:error:" + c.type) << c.name;
    EXPECT_EQ(p.detail, c.detail) << c.name;
    return;
  }
  std::string loc(w.Get("Location"));
  ASSERT_FALSE(loc.empty()) << c.name;
  std::string want = c.body;
  // The account's id is not known beforehand, so the orders URL is built from the Location header
  // and put in place of the six letters ORDERS. A success row must contain that word: without it
  // find returns npos and replace throws.
  want.replace(want.find("ORDERS"), 6, loc + "/orders");
  EXPECT_EQ(w.body, want + "\n") << c.name;
}

class NewAccount : public ::testing::TestWithParam<Row> {};

TEST_P(NewAccount, Table) { run(GetParam().c, GetParam().opts()); }

Row row(
    Case c, std::function<Options()> o = [] { return Options{}; }) {
  return {std::move(c), std::move(o)};
}

// Registers the key, then returns the reply to a second request signed with the same key, which is
// the one the row judges.
HTTPResponse registerThen(Harness& h, const Key& k, std::string_view first, std::string_view then) {
  EXPECT_EQ(h.d().Post(k, "/new-account", first).status, 201);
  return h.d().Post(k, "/new-account", then);
}

// 7 bytes of "mailto:" and 250 letters make 257, one more than the limit.
std::string longContact() { return "mailto:" + std::string(250, 'a'); }

INSTANTIATE_TEST_SUITE_P(
    Table, NewAccount,
    ::testing::Values(
        row({"created",
             [](Harness& h) {
               return h.d().Post(NewKey("P-256"), "/new-account", R"({"contact":["mailto:a@b.test"]})");
             },
             201, "", "", R"({"contact":["mailto:a@b.test"],"orders":"ORDERS","status":"valid"})", 1}),
        row({"no_contact_shows_empty_list",
             [](Harness& h) { return h.d().Post(NewKey("P-256"), "/new-account", "{}"); }, 201, "", "",
             R"({"contact":[],"orders":"ORDERS","status":"valid"})", 1}),
        row({"known_key_whatever_the_payload",
             [](Harness& h) {
               Key k = NewKey("P-256");
               // The first request must satisfy both the terms and the binding, as this row's
               // options ask for both.
               std::string first =
                   R"({"termsOfServiceAgreed":true,"externalAccountBinding":)" + binding(k, "kid-1") + "}";
               // The second request has a bad contact, no agreement and no binding, yet expects
               // 200 and the stored empty contact list: a known key is answered before any of
               // these is checked, and its payload changes nothing.
               return registerThen(h, k, first, R"({"contact":["tel:1"],"onlyReturnExisting":false})");
             },
             200, "", "", R"({"contact":[],"orders":"ORDERS","status":"valid"})", 1},
            [] {
              Options o = eab();
              o.TermsOfService = "https://ca.test/terms";
              return o;
            }),
        row({"only_return_existing_found",
             [](Harness& h) {
               Key k = NewKey("P-384");
               return registerThen(h, k, R"({"contact":["mailto:x@y.test"]})",
                                   R"({"onlyReturnExisting":true})");
             },
             200, "", "", R"({"contact":["mailto:x@y.test"],"orders":"ORDERS","status":"valid"})", 1}),
        row({"only_return_existing_new_key",
             [](Harness& h) {
               // The capital O is deliberate: the expected refusal shows that the member is
               // matched without regard to case. Were it ignored, an account would be made with
               // status 201.
               return h.d().Post(NewKey("P-256"), "/new-account", R"({"OnlyReturnExisting":true})");
             },
             400, "accountDoesNotExist", "no account has this key", "", 0}),
        row({"post_as_get", [](Harness& h) { return h.d().Post(NewKey("P-256"), "/new-account", ""); }, 400,
             "malformed", "unexpected end of JSON input", "", 0}),
        row({"payload_of_wrong_shape",
             [](Harness& h) {
               return h.d().Post(NewKey("P-256"), "/new-account", R"({"contact":"mailto:a@b"})");
             },
             400, "malformed", "contact: send a list, not a string", "", 0}),
        row({"terms_before_contacts",
             [](Harness& h) {
               // Both the terms and the contact are wrong here; the reply must name the terms,
               // which are checked first.
               return h.d().Post(NewKey("P-256"), "/new-account", R"({"contact":["tel:1"]})");
             },
             403, "userActionRequired", "the terms of service must be agreed to", "", 0},
            terms),
        row({"terms_agreed",
             [](Harness& h) {
               return h.d().Post(NewKey("P-256"), "/new-account", R"({"termsOfServiceAgreed":true})");
             },
             201, "", "", R"({"contact":[],"orders":"ORDERS","status":"valid"})", 1},
            terms),
        row({"contact_in_capitals",
             [](Harness& h) {
               // The first contact is good and the second is not, so this also shows that one bad
               // contact refuses the whole request. The prefix is compared by case.
               return h.d().Post(NewKey("P-256"), "/new-account",
                                 R"({"contact":["mailto:a@b.test","MAILTO:a@b.test"]})");
             },
             400, "invalidContact", "contact \"MAILTO:a@b.test\" is not a mailto: address", "", 0}),
        row({"contact_other_scheme",
             [](Harness& h) {
               return h.d().Post(NewKey("P-256"), "/new-account", R"({"contact":["tel:+15550100"]})");
             },
             400, "invalidContact", "contact \"tel:+15550100\" is not a mailto: address", "", 0}),
        row({"contact_of_257_bytes",
             [](Harness& h) {
               // The refusal quotes just the first 80 bytes of the contact: the 7 of "mailto:" and
               // 73 of the 250 letters.
               return h.d().Post(NewKey("P-256"), "/new-account",
                                 R"({"contact":[")" + longContact() + R"("]})");
             },
             400, "invalidContact",
             "contact \"mailto:" + std::string(73, 'a') + "\" is not a mailto: address", "", 0}),
        row({"contact_with_comma",
             [](Harness& h) {
               return h.d().Post(NewKey("P-256"), "/new-account",
                                 R"({"contact":["mailto:a@b.test,c@d.test"]})");
             },
             400, "invalidContact", "contact \"mailto:a@b.test,c@d.test\" is not a mailto: address", "", 0}),
        row({"contact_with_line_feed",
             [](Harness& h) {
               // In the raw string \n is a JSON escape, so the server sees a real line feed after
               // decoding; the refusal shows it escaped again.
               return h.d().Post(NewKey("P-256"), "/new-account",
                                 R"({"contact":["mailto:a@b.test\nBcc: c@d"]})");
             },
             400, "invalidContact", "contact \"mailto:a@b.test\\nBcc: c@d\" is not a mailto: address", "",
             0}),
        row({"bare_mailto",
             [](Harness& h) {
               // Pins that the prefix alone is enough: nothing is required after the colon.
               return h.d().Post(NewKey("P-256"), "/new-account", R"({"contact":["mailto:"]})");
             },
             201, "", "", R"({"contact":["mailto:"],"orders":"ORDERS","status":"valid"})", 1})),
    [](const auto& i) { return i.param.c.name; });

TEST(NewAccount, ContactOf256BytesPasses) {
  Harness h;
  // 7 and 249 make 256, the longest contact accepted, next to the row of 257 that is refused.
  std::string c = "mailto:" + std::string(249, 'a');
  ASSERT_EQ(c.size(), 256u);
  EXPECT_EQ(h.d().Post(NewKey("P-256"), "/new-account", R"({"contact":[")" + c + R"("]})").status, 201);
}

struct EABCase {
  std::string name;
  // Given the key that signs the request, so a row can bind that same key or deliberately another
  // one.
  std::function<std::string(const Key& k)> payload;
  int status;
  std::string type, detail;
  friend void PrintTo(const EABCase& c, std::ostream* os) { *os << c.name; }
};

class Binding : public ::testing::TestWithParam<EABCase> {};

// The key is new and the server empty for each row, so a refusal must leave no account and a
// success exactly one.
TEST_P(Binding, Table) {
  const EABCase& c = GetParam();
  Harness h(eab());
  Key k = NewKey("P-256");
  HTTPResponse w = h.d().Post(k, "/new-account", c.payload(k));
  EXPECT_EQ(w.status, c.status) << w.body;
  if (c.type.empty()) {
    EXPECT_EQ(ServerPeer::Accounts(h.server()), 1u);
    return;
  }
  EXPECT_EQ(ServerPeer::Accounts(h.server()), 0u);
  problem p;
  ASSERT_FALSE(jsonio::Decode(w.body, p));
  EXPECT_EQ(p.type, "urn:ietf:params:acme:error:" + c.type);
  EXPECT_EQ(p.detail, c.detail);
}

// The binding goes in unquoted, as a JSON value. Passing text with its own quotes therefore sends
// a string, as the not_a_jws row does.
std::string eabPayload(const std::string& b) { return R"({"externalAccountBinding":)" + b + "}"; }

INSTANTIATE_TEST_SUITE_P(
    Table, Binding,
    ::testing::ValuesIn(std::vector<EABCase>{
        {"bound", [](const Key& k) { return eabPayload(binding(k, "kid-1")); }, 201, "", ""},
        {"none", [](const Key&) { return std::string("{}"); }, 401, "externalAccountRequired",
         "this server needs an external account binding"},
        {"not_a_jws", [](const Key&) { return eabPayload("\"binding\""); }, 400, "malformed",
         "externalAccountBinding: send an object, not a string"},
        {"alg_hs512", [](const Key& k) { return eabPayload(binding(k, "kid-1", kMAC, "HS512")); }, 401,
         "unauthorized", "externalAccountBinding: unknown key id, or not HS256 for this url"},
        {"another_servers_url",
         [](const Key& k) {
           // Key id, algorithm and MAC are all right here; the url in the binding's header alone
           // causes the refusal.
           return eabPayload(binding(k, "kid-1", kMAC, "HS256", "https://other.test/acme/new-account"));
         },
         401, "unauthorized", "externalAccountBinding: unknown key id, or not HS256 for this url"},
        {"unknown_kid", [](const Key& k) { return eabPayload(binding(k, "kid-2")); }, 401, "unauthorized",
         "externalAccountBinding: unknown key id, or not HS256 for this url"},
        {"wrong_mac",
         [](const Key& k) { return eabPayload(binding(k, "kid-1", "another-mac-key-of-32-bytes-here")); },
         401, "unauthorized", "externalAccountBinding: the MAC does not verify"},
        {"bound_to_another_key", [](const Key&) { return eabPayload(binding(NewKey("P-256"), "kid-1")); },
         401, "unauthorized", "externalAccountBinding: bound to another key"},
        {"payload_not_a_jwk",
         [](const Key&) {
           // The MAC is made with the right key over a JWK of an unaccepted type, so the request
           // passes the MAC check and fails on the payload.
           jose::Header h{"HS256", {}, "kid-1", "", std::string(Harness::kBase) + "/new-account"};
           return eabPayload(jose::MACFlattened(kMAC, h, R"({"kty":"OKP"})").value());
         },
         400, "malformed", "externalAccountBinding payload: jwk: key type \"OKP\" is not accepted"},
    }),
    [](const auto& i) { return i.param.name; });

// A key id is not used up by its first account, and the type of the account key does not matter to
// a binding, whose MAC is HS256 throughout.
TEST(Binding, OneKeyIDBindsManyAccountsOfEveryKeyType) {
  Harness h(eab());
  for (const char* kind : {"P-256", "RSA2048", "P-521"}) {
    Key k = NewKey(kind);
    EXPECT_EQ(h.d().Post(k, "/new-account", eabPayload(binding(k, "kid-1"))).status, 201) << kind;
  }
  EXPECT_EQ(ServerPeer::Accounts(h.server()), 3u);
}

TEST(Binding, HeaderThatIsNotJSONIsMalformed) {
  Harness h(eab());
  // "{" is valid base64url content but unfinished JSON, so decoding the header fails before the
  // key id or the signature is looked at; that lets both payload and signature stay empty.
  HTTPResponse w = h.d().Post(
      NewKey("P-256"), "/new-account",
      eabPayload(R"({"protected":")" + jose::Base64URL("{") + R"(","payload":"","signature":""})"));
  EXPECT_EQ(w.status, 400);
  EXPECT_NE(w.body.find(R"("detail":"externalAccountBinding: unexpected end of JSON input")"),
            std::string::npos)
      << w.body;
}

// An account reads itself, changes its contacts and deactivates itself;
// nobody else's key may do any of that.
TEST(Account, ReadsUpdatesAndDeactivatesOnlyItself) {
  Harness h;
  Key k = NewKey("P-256");
  // Registered with a contact so that the first step has something to read back.
  std::string url = h.d().Register(k, R"({"contact":["mailto:a@b.test"]})");
  Key other = NewKey("P-256");
  std::string otherURL = h.d().Register(other);
  struct Step {
    std::string name;
    std::string payload;
    int status;
    std::string contact, acctStatus, detail;
    // Null stands for k, and an empty target for k's own account.
    const Key* signer;
    std::string target;
  };
  // The steps act on one account and their order matters. The null_contact_kept step expects the
  // list set just before it, contacts_emptied removes that list, and deactivate has to come after
  // the others because from then on the account's requests get 401.
  for (const Step& s : std::vector<Step>{
           {"read", "", 200, R"(["mailto:a@b.test"])", "valid", "", nullptr, ""},
           {"status_valid_ignored", R"({"status":"valid"})", 200, R"(["mailto:a@b.test"])", "valid", "",
            nullptr, ""},
           {"contacts_of_any_scheme", R"({"contact":["tel:1","mailto:c@d.test"]})", 200,
            R"(["tel:1","mailto:c@d.test"])", "valid", "", nullptr, ""},
           {"null_contact_kept", R"({"contact":null})", 200, R"(["tel:1","mailto:c@d.test"])", "valid", "",
            nullptr, ""},
           {"contacts_emptied", R"({"contact":[]})", 200, "[]", "valid", "", nullptr, ""},
           {"bad_payload", R"({"status":1})", 400, "", "", "status: send a string, not a number", nullptr,
            ""},
           {"other_accounts_path", "", 403, "", "", "not this account", &k, otherURL},
           {"no_such_account", "", 403, "", "", "not this account", &k,
            std::string(Harness::kBase) + "/account/7-0000000000000000"},
           {"deactivate", R"({"status":"deactivated"})", 200, "[]", "deactivated", "", nullptr, ""},
           {"refused_after", "", 401, "", "", "the account is deactivated", nullptr, ""},
       }) {
    const Key& signer = s.signer ? *s.signer : k;
    // The last argument stays k's account URL whatever path is asked, so the two "not this
    // account" steps are k's account reaching for a path that is not its own.
    HTTPResponse w = h.d().Post(signer, path(s.target.empty() ? url : s.target), s.payload, url);
    // Stops the whole test on a wrong status, since later steps build on what this one left
    // behind.
    ASSERT_EQ(w.status, s.status) << s.name << ": " << w.body;
    if (!s.detail.empty()) {
      // Encoding the expected text as JSON adds its quotes and escapes, so the match covers the
      // whole detail and not just a part of it.
      EXPECT_NE(w.body.find("\"detail\":" + jsonio::Encode(s.detail).value()), std::string::npos)
          << s.name << w.body;
      continue;
    }
    EXPECT_EQ(w.Get("Location"), url) << s.name;
    EXPECT_EQ(w.body, R"({"contact":)" + s.contact + R"(,"orders":")" + url + R"(/orders","status":")" +
                          s.acctStatus + "\"}\n")
        << s.name;
  }
  // The key still finds its account, deactivated.
  HTTPResponse again = h.d().Post(k, "/new-account", "{}");
  // 200 and not 201: deactivation keeps the key's place in the index, so the key cannot be used to
  // open a second account.
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.Get("Location"), url);
  EXPECT_NE(again.body.find(R"("status":"deactivated")"), std::string::npos);
}

// Requests for one key that race each other all pass the first lookup; the
// second lookup under the lock keeps the key to one account. Checking a
// binding between the two lookups widens the window the race needs.
TEST(NewAccount, RacingRequestsForOneKeyMakeOneAccount) {
  Harness h(eab());
  Key k = NewKey("P-256");
  constexpr int kRacers = 64;
  std::string payload = eabPayload(binding(k, "kid-1"));
  std::vector<std::string> bodies;
  // Each body is signed beforehand with a nonce of its own. The threads then have nothing to do
  // but send, and no request is refused for repeating another's nonce.
  for (int i = 0; i < kRacers; ++i) {
    bodies.push_back(
        testing::Sign(k, testing::HeaderFor(k, Harness::kBase, "/new-account", h.d().Nonce()), payload));
  }
  // Sized before the threads start, so each one writes its own element and the vector never moves;
  // no lock is needed.
  std::vector<HTTPResponse> replies(kRacers);
  std::vector<std::thread> threads;
  std::latch start(kRacers);
  for (int i = 0; i < kRacers; ++i) {
    threads.emplace_back([&, i] {
      // Holds every thread until the last of the 64 has arrived, so that the requests go out as
      // nearly together as possible.
      start.arrive_and_wait();
      replies[i] = h.d().Do("POST", "/new-account", bodies[i]);
    });
  }
  for (auto& t : threads) t.join();
  int created = 0;
  for (const HTTPResponse& w : replies) {
    EXPECT_TRUE(w.status == 200 || w.status == 201) << w.body;
    // One racer makes the account and gets 201; the other 63 must find it and get 200 with the
    // same Location.
    created += w.status == 201 ? 1 : 0;
    EXPECT_EQ(w.Get("Location"), replies[0].Get("Location"));
  }
  EXPECT_EQ(created, 1);
  EXPECT_EQ(ServerPeer::Accounts(h.server()), 1u);
}

TEST(Limits, TheAccountPastTheLimitIsRefusedForAnHour) {
  Harness h;
  Key first = NewKey("P-256");
  std::string url = h.d().Register(first);
  ASSERT_FALSE(url.empty());
  // Starts at 1 because the first account is already registered: 1 and 999 more fill the limit of
  // 1000 named in the refusal.
  for (int i = 1; i < 1000; ++i)
    ASSERT_EQ(h.d().Post(NewKey("P-256"), "/new-account", "{}").status, 201) << i;
  HTTPResponse w = h.d().Post(NewKey("P-256"), "/new-account", "{}");
  EXPECT_EQ(w.status, 429);
  EXPECT_EQ(w.Get("Retry-After"), "3600");
  EXPECT_EQ(w.Get("Content-Type"), "application/problem+json");
  EXPECT_EQ(
      w.body,
      R"({"type":"urn:ietf:params:acme:error:rateLimited","detail":"this server holds 1000 accounts, which is all it takes","status":429})"
      "\n");
  // A full server still answers a key it knows, as the key is found before accounts are counted;
  // the total stays at 1000.
  HTTPResponse known = h.d().Post(first, "/new-account", "{}");
  EXPECT_EQ(known.status, 200);
  EXPECT_EQ(known.Get("Location"), url);
  EXPECT_EQ(ServerPeer::Accounts(h.server()), 1000u);
}

}  // namespace
}  // namespace acmeserver
