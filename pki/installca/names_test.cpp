/*
 * Checks the name list, the comparison of a certificate with it, the addresses read from the
 * running machine and the JSON shape of a Report. The name list is tested through a table of
 * configs, each with its full expected order, because order and duplicates are part of the result.
 * The address test takes whatever interfaces the host has, so it checks properties of the
 * addresses and passes when there are none.
 */
#include <gtest/gtest.h>

#include "internal/jsonio/encode.h"
#include "pki/installca/installca.h"
#include "testsupport/pki.h"

namespace installca {
namespace {

struct NamesCase {
  std::string name;
  std::string hostname;
  std::string fqdn;
  std::vector<std::string> addresses;
  std::vector<std::string> want;
};

class NamesOfConfig : public ::testing::TestWithParam<NamesCase> {};

TEST_P(NamesOfConfig, List) {
  const auto& c = GetParam();
  Config cfg;
  cfg.Hostname = c.hostname;
  cfg.FQDN = c.fqdn;
  cfg.Addresses = c.addresses;
  EXPECT_EQ(Names(cfg), c.want);
}

// The expected lists are exact. In the first case the addresses come in unsorted and leave in text
// order, and the short name follows the long one; in the repeats case "localhost" keeps the
// hostname's place at the front.
INSTANTIATE_TEST_SUITE_P(
    Ensure, NamesOfConfig,
    ::testing::Values(
        NamesCase{"capitals_and_trailing_dot",
                  "BOX7.INTERNAL.",
                  "",
                  {"192.0.2.20", "10.0.0.5", "2001:db8::1"},
                  {"box7.internal", "box7", "localhost", "127.0.0.1", "::1", "10.0.0.5", "192.0.2.20",
                   "2001:db8::1"}},
        NamesCase{"fqdn_first_and_once",
                  " Box7 ",
                  "box7.example.",
                  {},
                  {"box7.example", "box7", "localhost", "127.0.0.1", "::1"}},
        NamesCase{"repeats_keep_their_first_place",
                  "localhost",
                  "",
                  {"127.0.0.1", "192.0.2.1", "192.0.2.1"},
                  {"localhost", "127.0.0.1", "::1", "192.0.2.1"}},
        NamesCase{
            "leading_dot_has_no_short_form", ".box7", "", {}, {".box7", "localhost", "127.0.0.1", "::1"}},
        NamesCase{"nothing_configured", "", "", {}, {"localhost", "127.0.0.1", "::1"}}),
    [](const auto& info) { return info.param.name; });

TEST(Ensure, EntryNamesAndServices) {
  EXPECT_EQ(DefaultServices(), (std::vector<std::string>{"web", "agents"}));
  EXPECT_EQ(EntryName("web"), "quorvane-web");
  EXPECT_EQ(EntryName("agents"), "quorvane-agents");
  // Starting from an empty Config shows both defaults at once: the service list and a time that is
  // not zero.
  Config c = defaults({});
  EXPECT_EQ(c.Services, DefaultServices());
  EXPECT_FALSE(c.Now.IsZero());
  EXPECT_FALSE(c.Lists());
  // One directory alone is not enough for Lists to give a value; it takes both.
  c.RevocationDir = "/r";
  EXPECT_FALSE(c.Lists());
  c.PublicDir = "/p";
  ASSERT_TRUE(c.Lists());
  EXPECT_EQ(c.Lists()->Dir, "/r");
  EXPECT_EQ(c.Lists()->Public, "/p");
}

TEST(Ensure, MissingComparesCanonicalForms) {
  // The DNS name is issued in capitals to show that the certificate's side of the comparison is
  // normalised too.
  auto made = testsupport::Issue(
      {.subject = {{"CN", "box7"}}, .sans = {"DNS:BOX7.example", "IP:10.0.0.5", "IP:2001:db8::1"}});
  const pki::Cert c = pki::Cert::Adopt(std::move(made.cert));
  struct Case {
    std::vector<std::string> names;
    std::string want;
  };
  for (const auto& k : std::vector<Case>{
           {{"box7.example", "10.0.0.5", "2001:0db8:0::0001", "::ffff:10.0.0.5"}, ""},
           {{"box7.example", "192.0.2.1", "other"}, "192.0.2.1"},
           {{"2001:DB8:0::2"}, "2001:db8::2"},
           {{"box7"}, "box7"},
       }) {
    EXPECT_EQ(missing(c, k.names), k.want) << k.names.front();
  }
}

TEST(Ensure, MachineAddressesAreUsable) {
  for (const auto& a : MachineAddresses()) {
    EXPECT_NE(a, "127.0.0.1");
    EXPECT_NE(a, "::1");
    EXPECT_FALSE(a.starts_with("fe80:")) << a;
    EXPECT_FALSE(a.starts_with("169.254.")) << a;
    // Canonical text: what the certificate names give back.
    EXPECT_EQ(pki::IPText(pki::splitNames({a}).IPs.at(0)), a);
  }
}

TEST(Ensure, ReportJSON) {
  Report r;
  // The time is left unset in both service reports, which is why the JSON below shows the year
  // 0001.
  r.Services.push_back({"web", "quorvane-web", "kept", "it is current", {}, "AA", ""});
  r.Services.push_back({"agents", "quorvane-agents", "renewed", "asked for", {}, "BB", "CC"});
  EXPECT_EQ(r.Changed(), std::vector<std::string>{"quorvane-agents"});
  const std::string json = *jsonio::Encode(r);
  EXPECT_TRUE(json.starts_with(R"({"created":false,"root":{"subject":"")")) << json;
  EXPECT_NE(
      json.find(
          R"("services":[{"service":"web","entry":"quorvane-web","action":"kept","reason":"it is current","not_after":"0001-01-01T00:00:00Z","sha256":"AA","previous_sha256":""},)"),
      std::string::npos)
      << json;
  // With no rollover set, "recovered" is followed directly by "pruned"; the key is left out, not
  // written as null.
  EXPECT_TRUE(
      json.ends_with(R"("trust":"not-asked","recovered":false,"pruned":[],"published":[],"lists":[]})"))
      << json;
  // Once set, the rollover object appears between those same two keys.
  r.Rollover = RolloverResult{{}, {}, {}, "asked for"};
  EXPECT_NE(jsonio::Encode(r)->find(R"("recovered":false,"rollover":{"previous":)"), std::string::npos);
  EXPECT_NE(
      jsonio::Encode(r)->find(R"("overlap_until":"0001-01-01T00:00:00Z","reason":"asked for"},"pruned")"),
      std::string::npos);
}

}  // namespace
}  // namespace installca
