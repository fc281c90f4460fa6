/*
 * Table tests for the settings checks, the zone arithmetic and the choice of provider, run on
 * configurations built in memory, so no credential file is opened and no server contacted.
 * provider() makes a configuration with the fields its type needs; cf() and ns() build on it and
 * apply one edit, so a refused row usually differs from an accepted one in a single field. Each
 * parameterised suite feeds its rows to one short body. Error texts are compared whole, so a
 * change of wording in the checks has to be made here too.
 */
#include "acme/dnsprovider/config.h"

#include <gtest/gtest.h>

namespace dnsprovider {
namespace {

// One row of the table. gtest appends name to the test's name, so it must be unique in its table
// and hold only letters, digits and underscores. An empty want means that text must be turned down
// as a DNS name.
struct ZoneCase {
  std::string name;
  std::string text;
  std::string want;
};

class NormalZoneTest : public ::testing::TestWithParam<ZoneCase> {};

TEST_P(NormalZoneTest, Normalises) { EXPECT_EQ(NormalZone(GetParam().text), GetParam().want); }

// The length rows stand on both sides of each limit. len_253 is 61 + 63 + 63 + 63 letters and 3
// dots, which makes 253; len_254 has one letter more in its first label, and as no label is over
// 63, only the total can turn it down. In two_final_dots a single dot is cut, so "a.org." remains
// and its last label is empty. In case_blanks_dot the dot is final only once the line end after it
// is gone.
INSTANTIATE_TEST_SUITE_P(
    Table, NormalZoneTest,
    ::testing::Values(ZoneCase{"plain", "example.org", "example.org"},
                      ZoneCase{"case_blanks_dot", " \tExample.ORG.\n", "example.org"},
                      ZoneCase{"underscore_hyphen", "_acme-challenge.a-b.org", "_acme-challenge.a-b.org"},
                      ZoneCase{"label_63", std::string(63, 'a') + ".org", std::string(63, 'a') + ".org"},
                      ZoneCase{"label_64", std::string(64, 'a') + ".org", ""}, ZoneCase{"empty", "", ""},
                      ZoneCase{"only_dot", ".", ""}, ZoneCase{"empty_label", "a..org", ""},
                      ZoneCase{"two_final_dots", "a.org..", ""}, ZoneCase{"star", "*.org", ""},
                      ZoneCase{"blank_inside", "a b.org", ""},
                      ZoneCase{"non_ascii", "\xc3\xa9t\xc3\xa9.org", ""},
                      ZoneCase{"len_253",
                               std::string(61, 'a') + "." + std::string(63, 'b') + "." +
                                   std::string(63, 'c') + "." + std::string(63, 'd'),
                               std::string(61, 'a') + "." + std::string(63, 'b') + "." +
                                   std::string(63, 'c') + "." + std::string(63, 'd')},
                      ZoneCase{"len_254",
                               std::string(62, 'a') + "." + std::string(63, 'b') + "." +
                                   std::string(63, 'c') + "." + std::string(63, 'd'),
                               ""}),
    [](const auto& info) { return info.param.name; });

// Passes Check as long as the name, zones and type given do. The credential path only has to be
// absolute, because Check does not open the file.
Config provider(std::string name, std::vector<std::string> zones, std::string type = "rfc2136") {
  Config c;
  c.Name = std::move(name);
  c.Type = std::move(type);
  c.Zones = std::move(zones);
  c.CredentialFile = "/etc/quorvane/dns.key";
  // Tests c.Type and not type, which was moved from above. Only rfc2136 needs a server and a key
  // name, so a cloudflare configuration leaves both empty.
  if (c.Type == "rfc2136") {
    c.Server = "ns1.example.org:53";
    c.TSIGKeyName = "acme";
  }
  return c;
}

// The zones are configured with an upper-case letter and a final dot, yet come back normalised. A
// match has to start at a label: "xb.z.test" ends with the letters of "b.z.test" but is not inside
// it, so it falls back to "z.test", and "xz.test" is in neither zone.
TEST(ConfigZone, LongestMatchOnLabelBoundaries) {
  Config c = provider("p", {"Z.test", "b.z.test."});
  struct Case {
    std::string name, want;
  } cases[] = {
      {"a.b.z.test", "b.z.test"}, {"*.b.z.test", "b.z.test"},
      {"b.z.test", "b.z.test"},   {"z.test", "z.test"},
      {"c.Z.TEST.", "z.test"},    {"xz.test", ""},
      {"xb.z.test", "z.test"},    {"test", ""},
      {"a..z.test", ""},
  };
  for (const auto& tc : cases) EXPECT_EQ(c.Zone(tc.name), tc.want) << tc.name;
  // Of two equal zones the earlier stays; a later, longer one replaces it.
  EXPECT_EQ(provider("p", {"b.z.test", "z.test"}).Zone("a.b.z.test"), "b.z.test");
}

// One lookup. err is compared only when chosen is empty, so a row that picks a provider leaves it
// at its default.
struct ForCase {
  std::string name;
  Set set;
  std::string domain;
  std::string wanted;
  std::string chosen;  // the provider picked, or "" for an error
  std::string err{};
};

class SetFor : public ::testing::TestWithParam<ForCase> {};

TEST_P(SetFor, PicksTheProvider) {
  const auto& tc = GetParam();
  auto got = tc.set.For(tc.domain, tc.wanted);
  // The ASSERT in each branch ends the test before error() or the value is taken from a result of
  // the other kind.
  if (tc.chosen.empty()) {
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text(), tc.err);
  } else {
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got->Name, tc.chosen);
  }
}

// The two zones nest, so a.b.z.test is in both: z.test has 6 characters and b.z.test 8, and the
// longer one selects p2 although p1 is listed first.
const Set kTwo{provider("p1", {"z.test"}), provider("p2", {"b.z.test"})};

INSTANTIATE_TEST_SUITE_P(
    Table, SetFor,
    ::testing::Values(ForCase{"deeper_zone_wins", kTwo, "a.b.z.test", "", "p2"},
                      ForCase{"only_outer_zone", kTwo, "c.z.test", "", "p1"},
                      ForCase{"wildcard", kTwo, "*.b.z.test", "", "p2"},
                      ForCase{"earlier_of_equals",
                              Set{provider("p1", {"z.test"}), provider("p2", {"Z.test."})}, "a.z.test", "",
                              "p1"},
                      ForCase{"wanted_outer", kTwo, "a.b.z.test", "p1", "p1"},
                      ForCase{"none_may", kTwo, "a.other.test", "", "",
                              "no configured dns provider may change a zone a.other.test is in"},
                      ForCase{"wanted_unknown", kTwo, "a.z.test", "p3", "",
                              "no dns provider is configured as \"p3\" (configured: p1, p2)"},
                      ForCase{"wanted_none_configured", Set{}, "a.z.test", "p1", "",
                              "no dns provider is configured as \"p1\" (configured: none)"},
                      ForCase{"wanted_not_its_zone", Set{provider("p1", {"Z.test", "y.test"})}, "a.x.test",
                              "p1", "",
                              "dns provider p1 may change Z.test, y.test, and a.x.test is in none of them"}),
    [](const auto& info) { return info.param.name; });

struct CheckCase {
  std::string name;
  Set set;
  std::string err;  // "" for none
};

class SetCheck : public ::testing::TestWithParam<CheckCase> {};

TEST_P(SetCheck, FirstFault) {
  auto err = GetParam().set.Check();
  // An error tests true when there is a fault, so a list that passes is compared as "".
  EXPECT_EQ(err ? err.Text() : "", GetParam().err);
}

// Takes the configuration by value, so the edit changes this copy alone.
Config with(Config c, const std::function<void(Config&)>& f) {
  f(c);
  return c;
}

// Called without an argument, the edit does nothing and the result is the valid cloudflare
// configuration.
Config cf(std::function<void(Config&)> f = [](Config&) {}) {
  return with(provider("cf", {"example.org"}, "cloudflare"), f);
}
Config ns(std::function<void(Config&)> f = [](Config&) {}) {
  return with(provider("ns", {"example.org"}), f);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SetCheck,
    ::testing::Values(
        CheckCase{"empty", Set{}, ""}, CheckCase{"good_pair", Set{cf(), ns()}, ""},
        CheckCase{"bad_name", Set{ns([](Config& c) { c.Name = "Upper"; })},
                  "dns provider name \"Upper\": use 1 to 32 lower-case letters, digits, _ and -"},
        CheckCase{"name_33", Set{ns([](Config& c) { c.Name = std::string(33, 'n'); })},
                  "dns provider name \"" + std::string(33, 'n') +
                      "\": use 1 to 32 lower-case letters, digits, _ and -"},
        CheckCase{"name_leading_hyphen", Set{ns([](Config& c) { c.Name = "-ns"; })},
                  "dns provider name \"-ns\": use 1 to 32 lower-case letters, digits, _ and -"},
        CheckCase{"no_zones", Set{ns([](Config& c) { c.Zones.clear(); })},
                  "dns provider ns: name at least one zone it may change"},
        CheckCase{"bad_zone", Set{ns([](Config& c) { c.Zones.push_back("a..b"); })},
                  "dns provider ns: zone \"a..b\" is not a DNS name"},
        CheckCase{"relative_credential", Set{ns([](Config& c) { c.CredentialFile = "dns.key"; })},
                  "dns provider ns: credentialFile must be an absolute path"},
        CheckCase{"propagation_0", Set{cf([](Config& c) { c.PropagationSeconds = 0; })}, ""},
        CheckCase{"propagation_600", Set{cf([](Config& c) { c.PropagationSeconds = 600; })}, ""},
        CheckCase{"propagation_601", Set{cf([](Config& c) { c.PropagationSeconds = 601; })},
                  "dns provider cf: propagationSeconds is 0 to 600"},
        CheckCase{"propagation_minus_1", Set{cf([](Config& c) { c.PropagationSeconds = -1; })},
                  "dns provider cf: propagationSeconds is 0 to 600"},
        CheckCase{"rfc2136_no_server", Set{ns([](Config& c) { c.Server.clear(); })},
                  "dns provider ns: rfc2136 needs server (host:port) and tsigKeyName"},
        CheckCase{"rfc2136_no_key", Set{ns([](Config& c) { c.TSIGKeyName.clear(); })},
                  "dns provider ns: rfc2136 needs server (host:port) and tsigKeyName"},
        // The port is looked at when the provider is built, not here.
        CheckCase{"rfc2136_server_without_port", Set{ns([](Config& c) { c.Server = "ns1"; })}, ""},
        CheckCase{"rfc2136_sha512", Set{ns([](Config& c) { c.TSIGAlgorithm = "hmac-sha512"; })}, ""},
        CheckCase{"rfc2136_md5", Set{ns([](Config& c) { c.TSIGAlgorithm = "HMAC-MD5.SIG-ALG.REG.INT"; })},
                  "dns provider ns: tsigAlgorithm \"HMAC-MD5.SIG-ALG.REG.INT\" is not one of hmac-sha256, "
                  "hmac-sha384, hmac-sha512"},
        CheckCase{"api_https", Set{cf([](Config& c) { c.APIBase = "https://dns.example/v4/"; })}, ""},
        CheckCase{"api_loopback_port", Set{cf([](Config& c) { c.APIBase = "http://127.0.0.1:8080"; })}, ""},
        CheckCase{"api_loopback_no_port", Set{cf([](Config& c) { c.APIBase = "http://127.0.0.1/"; })},
                  "dns provider cf: apiBase must be https"},
        CheckCase{"api_localhost", Set{cf([](Config& c) { c.APIBase = "http://localhost:8080"; })},
                  "dns provider cf: apiBase must be https"},
        CheckCase{"bad_type", Set{ns([](Config& c) { c.Type = "route53"; })},
                  "dns provider ns: type \"route53\" is not one of cloudflare, rfc2136"},
        CheckCase{"twice", Set{ns(), cf(), ns()}, "dns provider ns is configured twice"},
        // Each entry's own fault comes before the repeated name.
        CheckCase{"twice_second_bad", Set{ns(), ns([](Config& c) { c.Zones.clear(); })},
                  "dns provider ns: name at least one zone it may change"}),
    [](const auto& info) { return info.param.name; });

// For cloudflare, absent and 0 differ: absent gives 15 seconds, 0 gives no wait. For rfc2136 both
// come to 0, so the 30-second line is the one that shows its setting being used.
TEST(ConfigPropagation, ExplicitZeroAbsentAndTypeDefault) {
  EXPECT_EQ(cf().Propagation(), std::chrono::seconds(15));
  EXPECT_EQ(cf([](Config& c) { c.PropagationSeconds = 0; }).Propagation(), std::chrono::seconds(0));
  EXPECT_EQ(ns().Propagation(), std::chrono::seconds(0));
  EXPECT_EQ(ns([](Config& c) { c.PropagationSeconds = 30; }).Propagation(), std::chrono::seconds(30));
}

// This list would fail Check for its repeated name, but Names and Get work without it: Names keeps
// both copies of "b", and Get compares case, so "B" finds nothing.
TEST(SetNames, SortedAndGetTakesTheFirst) {
  Set s{provider("b", {"one.test"}), provider("a", {"x.test"}), provider("b", {"two.test"})};
  EXPECT_EQ(s.Names(), (std::vector<std::string>{"a", "b", "b"}));
  ASSERT_TRUE(s.Get("b"));
  // The two providers called "b" differ only in their zone, so the zone tells which one was
  // returned.
  EXPECT_EQ(s.Get("b")->Zones[0], "one.test");
  EXPECT_FALSE(s.Get("B"));
}

}  // namespace
}  // namespace dnsprovider
