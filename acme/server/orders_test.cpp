/*
 * Checks how names are normalised and how orders and authorizations are made, limited, expired and
 * deactivated. normalName is called directly from a table; the other tests send requests as an
 * account through a Harness of their own. Replies are parsed into views with Read, and the raw
 * body is searched where a member's absence matters. Expiry is reached by advancing the harness
 * clock, not by waiting.
 */
#include <gtest/gtest.h>

#include "acme/server/server.h"
#include "acme/server/testing/client.h"

namespace acmeserver {
namespace {

using testing::Account;
using testing::AuthzView;
using testing::Harness;
using testing::OrderView;
using testing::Read;

// An empty want selects the refusal branch, where detail is compared instead; accepted rows leave
// detail empty.
struct NameCase {
  std::string name, type, value;
  std::string want;    // the name kept; "" when refused
  std::string detail;  // the refusal's detail
};

class NormalName : public ::testing::TestWithParam<NameCase> {};

TEST_P(NormalName, Table) {
  const NameCase& c = GetParam();
  auto got = normalName(c.type, c.value);
  if (c.want.empty()) {
    const problem* p = std::get_if<problem>(&got);
    ASSERT_NE(p, nullptr) << std::get<std::string>(got);
    EXPECT_EQ(p->detail, c.detail);
    EXPECT_EQ(p->status, 400);
    return;
  }
  ASSERT_TRUE(std::holds_alternative<std::string>(got)) << std::get<problem>(got).detail;
  EXPECT_EQ(std::get<std::string>(got), c.want);
}

// Gives n labels of "each" letters with dots between: labels(4, 62) is 4 * 62 + 3 = 251 characters
// long.
std::string labels(size_t n, size_t each) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += (i ? "." : "") + std::string(each, 'a');
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    Table, NormalName,
    ::testing::Values(
        NameCase{"capitals_and_dot", "dns", "Host.Internal.", "host.internal", ""},
        NameCase{"wildcard", "dns", "*.Lan", "*.lan", ""},
        NameCase{"two_wildcards", "dns", "*.*.lan", "", R"("*.*.lan" is not a DNS name)"},
        NameCase{"bare_star", "dns", "*", "", R"("*" is not a DNS name)"},
        NameCase{"star_inside", "dns", "a.b*.lan", "", R"("a.b*.lan" is not a DNS name)"},
        NameCase{"label_of_63", "dns", std::string(63, 'a') + ".lan", std::string(63, 'a') + ".lan", ""},
        NameCase{"label_of_64", "dns", std::string(64, 'a') + ".lan", "",
                 "\"" + std::string(64, 'a') + ".lan\" is not a DNS name"},
        NameCase{"underscore", "dns", "a_b.lan", "", R"("a_b.lan" is not a DNS name)"},
        NameCase{"leading_hyphen", "dns", "-a.lan", "", R"("-a.lan" is not a DNS name)"},
        NameCase{"empty_label", "dns", "a..lan", "", R"("a..lan" is not a DNS name)"},
        NameCase{"empty", "dns", "", "", R"("" is not a DNS name)"},
        NameCase{"name_of_253", "dns", labels(4, 62) + "." + std::string(1, 'b'), labels(4, 62) + ".b", ""},
        NameCase{"name_of_254", "dns", labels(4, 62) + ".bb", "",
                 "\"" + labels(4, 62).substr(0, 80) + "\" is not a DNS name"},
        NameCase{"address_as_dns", "dns", "10.0.0.1", "", R"("10.0.0.1" is not a DNS name)"},
        NameCase{"mapped_ipv4", "ip", "::ffff:10.0.0.1", "10.0.0.1", ""},
        NameCase{"ipv6_capitals", "ip", "2001:DB8::1", "2001:db8::1", ""},
        NameCase{"ipv4_above_255", "ip", "10.0.0.256", "", R"("10.0.0.256" is not an address)"},
        NameCase{"type_in_capitals", "DNS", "a.lan", "", R"(identifier type "DNS" is not offered)"}),
    [](const auto& i) { return i.param.name; });

// Builds a payload with a type for each name, so one order can mix "dns" and "ip". Nothing is
// escaped, so types and values must not hold quotes or backslashes.
std::string identifiers(const std::vector<std::pair<std::string, std::string>>& ids) {
  std::string s;
  for (const auto& [t, v] : ids)
    s += std::string(s.empty() ? "" : ",") + R"({"type":")" + t + R"(","value":")" + v + "\"}";
  return R"({"identifiers":[)" + s + "]}";
}

// Four identifiers become three names: "B.LAN." normalises to "b.lan" and merges with it. The sort
// is by byte, so "*" (42) comes before "1" (49) and "b" (98).
TEST(NewOrder, NamesSortedOneAuthorizationEach) {
  Harness h;
  Account a = h.NewAccount();
  HTTPResponse w =
      h.As(a, "/new-order",
           identifiers({{"dns", "b.lan"}, {"dns", "B.LAN."}, {"ip", "::ffff:10.0.0.1"}, {"dns", "*.c.lan"}}));
  ASSERT_EQ(w.status, 201) << w.body;
  auto o = Read<OrderView>(w);
  // Location and finalize must carry the same order id, which is cut from after the last slash.
  EXPECT_EQ(w.Get("Location"),
            std::string(Harness::kBase) + "/order/" + o.finalize.substr(o.finalize.rfind('/') + 1));
  EXPECT_EQ(o.status, "pending");
  EXPECT_EQ(o.expires, base::FormatRFC3339(h.clock.Now().Add(std::chrono::hours(24))));
  ASSERT_EQ(o.identifiers.size(), 3u);
  EXPECT_EQ(o.identifiers[0].value, "*.c.lan");
  EXPECT_EQ(o.identifiers[1].value, "10.0.0.1");
  EXPECT_EQ(o.identifiers[1].type, "ip");
  EXPECT_EQ(o.identifiers[2].value, "b.lan");
  // An empty member and a missing one could look alike once parsed, so the raw text is searched.
  EXPECT_EQ(w.body.find("certificate"), std::string::npos);
  EXPECT_EQ(w.body.find("error"), std::string::npos);
  ASSERT_EQ(o.authorizations.size(), 3u);

  struct Want {
    std::string value, type;
    bool wildcard;
    std::vector<std::string> challenges;
  };
  // Listed in the order of the sorted names, because authorizations[i] belongs to identifiers[i].
  // The wildcard's row expects "c.lan" without its star.
  std::vector<Want> want = {{"c.lan", "dns", true, {"dns-01"}},
                            {"10.0.0.1", "ip", false, {"http-01"}},
                            {"b.lan", "dns", false, {"http-01", "dns-01"}}};
  for (size_t i = 0; i < want.size(); ++i) {
    HTTPResponse aw = h.As(a, o.authorizations[i], "");
    ASSERT_EQ(aw.status, 200) << aw.body;
    auto az = Read<AuthzView>(aw);
    EXPECT_EQ(az.identifier.value, want[i].value);
    EXPECT_EQ(az.identifier.type, want[i].type);
    EXPECT_EQ(az.wildcard, want[i].wildcard);
    // The member must be present exactly when it is true.
    EXPECT_EQ(aw.body.find("wildcard") != std::string::npos, want[i].wildcard);
    EXPECT_EQ(az.expires, o.expires);
    std::vector<std::string> types;
    for (const auto& c : az.challenges) {
      types.push_back(c.type);
      EXPECT_EQ(c.token.size(), 43u);
      EXPECT_EQ(c.status, "pending");
    }
    EXPECT_EQ(types, want[i].challenges) << want[i].value;
    EXPECT_EQ(aw.body.find("validated"), std::string::npos);
  }
}

TEST(NewOrder, HTTP01OnlyOffersOneChallenge) {
  Options opts;
  opts.HTTP01Only = true;
  Harness h(opts);
  Account a = h.NewAccount();
  auto o = Read<OrderView>(h.Order(a, {"b.lan"}));
  ASSERT_EQ(o.authorizations.size(), 1u);
  auto az = Read<AuthzView>(h.As(a, o.authorizations[0], ""));
  ASSERT_EQ(az.challenges.size(), 1u);
  EXPECT_EQ(az.challenges[0].type, "http-01");
}

TEST(NewOrder, IdentifierCount) {
  Harness h;
  Account a = h.NewAccount();
  std::vector<std::string> names;
  for (int i = 0; i < 100; ++i) names.push_back("h" + std::to_string(i) + ".lan");
  EXPECT_EQ(h.Order(a, names).status, 201);
  // Would merge into one name, yet is refused, because the count is taken before duplicates go.
  std::vector<std::string> repeated(101, "same.lan");
  for (const auto& body : {h.Order(a, repeated), h.Order(a, {})}) {
    EXPECT_EQ(body.status, 400);
    auto p = Read<problem>(body);
    EXPECT_EQ(p.type, "urn:ietf:params:acme:error:malformed");
    EXPECT_EQ(p.detail, "an order names 1 to 100 identifiers");
  }
  auto empty = h.As(a, "/new-order", "");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(Read<problem>(empty).type, "urn:ietf:params:acme:error:malformed");
}

TEST(NewOrder, PolicySeesSortedNamesAndPeer) {
  std::vector<std::string> seen;
  std::string peer;
  Options opts;
  // Fills seen and peer by reference while the request is handled, then refuses whatever it was
  // asked.
  opts.Policy = [&](const std::vector<std::string>& names, std::string_view remote) {
    seen = names;
    peer = remote;
    return base::Error::New("b.lan is not for you");
  };
  Harness h(opts);
  Account a = h.NewAccount();
  HTTPResponse w = h.Order(a, {"b.lan", "a.lan"});
  EXPECT_EQ(w.status, 403);
  auto p = Read<problem>(w);
  EXPECT_EQ(p.type, "urn:ietf:params:acme:error:rejectedIdentifier");
  EXPECT_EQ(p.detail, "b.lan is not for you");
  // The names were sent as b, a, so this order shows that the policy runs after the sort.
  EXPECT_EQ(seen, (std::vector<std::string>{"a.lan", "b.lan"}));
  EXPECT_EQ(peer, "127.0.0.1:40000");
  // The policy runs before anything is stored, so the first count is still 0.
  EXPECT_EQ(ServerPeer::Objects(h.server())[0], 0u);
}

// A rateLimit of 0 sets no limit, while a maxOrders of 0 gives the default of 1000, as the last
// row shows.
struct LimitCase {
  std::string name;
  int64_t rateLimit, maxOrders;
  int made;                // orders made before the clock moves
  bool expireFirst;        // a day passes before the last order
  int lastStatus;          // of one more order
  std::string lastDetail;  // of its refusal
};

class OrderLimits : public ::testing::TestWithParam<LimitCase> {};

TEST_P(OrderLimits, Table) {
  const LimitCase& c = GetParam();
  Options opts;
  opts.RateLimitOrders = c.rateLimit;
  opts.MaxOrders = c.maxOrders;
  Harness h(opts);
  Account a = h.NewAccount();
  for (int i = 0; i < c.made; ++i) ASSERT_EQ(h.Order(a, {"b.lan"}).status, 201) << i;
  // One second over the day, since an order at exactly its expiry is still held.
  if (c.expireFirst) h.clock.Advance(std::chrono::hours(24) + std::chrono::seconds(1));
  HTTPResponse w = h.Order(a, {"b.lan"});
  EXPECT_EQ(w.status, c.lastStatus) << w.body;
  if (c.lastStatus != 429) return;
  EXPECT_EQ(w.Get("Retry-After"), "3600");
  auto p = Read<problem>(w);
  EXPECT_EQ(p.type, "urn:ietf:params:acme:error:rateLimited");
  EXPECT_EQ(p.detail, c.lastDetail);
}

// In the first row both orders have expired, yet the third is refused: the lifetime count does not
// fall. With the same day passed, the third row gets 201, because the limit on held orders is
// checked after the sweep.
INSTANTIATE_TEST_SUITE_P(
    Table, OrderLimits,
    ::testing::Values(
        LimitCase{"lifetime_counts_swept_orders", 2, 0, 2, true, 429, "too many new orders: 2 allowed"},
        LimitCase{"held_orders_at_most", 0, 1, 1, false, 429,
                  "this server holds 1 orders that have not expired, which is all it takes"},
        LimitCase{"held_order_expired_is_swept", 0, 1, 1, true, 201, ""},
        LimitCase{"default_holds_1000", 0, 0, 1000, false, 429,
                  "this server holds 1000 orders that have not expired, which is all it takes"}),
    [](const auto& i) { return i.param.name; });

TEST(Order, ExpiresAfterADay) {
  Harness h;
  Account a = h.NewAccount();
  HTTPResponse w = h.Order(a, {"b.lan"});
  auto o = Read<OrderView>(w);
  std::string url(w.Get("Location"));
  h.clock.Advance(std::chrono::hours(24));
  EXPECT_EQ(Read<OrderView>(h.As(a, url, "")).status, "pending");  // not past it yet
  h.clock.Advance(std::chrono::seconds(1));
  auto late = Read<OrderView>(h.As(a, url, ""));
  // No new order has come to sweep it away, so it is still found, and the read itself turns it
  // invalid.
  EXPECT_EQ(late.status, "invalid");
  ASSERT_TRUE(late.error.has_value());
  EXPECT_EQ(late.error->type, "urn:ietf:params:acme:error:malformed");
  EXPECT_EQ(late.error->status, 403);
  EXPECT_EQ(late.error->detail, "the order expired at " + o.expires);
}

// The last case is an id never given out; it must get the very answer that another account's order
// gets, so that b cannot learn which orders exist.
TEST(Order, OtherAccountsSeeNothing) {
  Harness h;
  Account a = h.NewAccount(), b = h.NewAccount();
  HTTPResponse w = h.Order(a, {"b.lan"});
  auto o = Read<OrderView>(w);
  struct {
    std::string url, detail;
  } cases[] = {{std::string(w.Get("Location")), "no such order"},
               {o.authorizations[0], "no such authorization"},
               {std::string(Harness::kBase) + "/order/nothing", "no such order"}};
  for (const auto& c : cases) {
    HTTPResponse got = h.As(b, c.url, "");
    EXPECT_EQ(got.status, 404) << c.url;
    EXPECT_EQ(Read<problem>(got).detail, c.detail);
  }
}

TEST(Authz, DeactivationLeavesOrderPending) {
  Harness h;
  Account a = h.NewAccount();
  HTTPResponse w = h.Order(a, {"b.lan"});
  auto o = Read<OrderView>(w);
  // Neither a read nor another status nor a payload that is not JSON
  // changes it.
  for (const char* payload : {"", R"({"status":"valid"})", "not json"}) {
    EXPECT_EQ(Read<AuthzView>(h.As(a, o.authorizations[0], payload)).status, "pending") << payload;
  }
  // The member is written "Status" here and still fills the status field, so the decoder does not
  // mind case.
  EXPECT_EQ(Read<AuthzView>(h.As(a, o.authorizations[0], R"({"Status":"deactivated"})")).status,
            "deactivated");
  // The order route does not look at the payload "{}". A deactivated authorization is neither
  // valid nor invalid, so the order stays pending and does not fail.
  EXPECT_EQ(Read<OrderView>(h.As(a, std::string(w.Get("Location")), "{}")).status, "pending");
}

}  // namespace
}  // namespace acmeserver
