/*
 * Checks how the configuration file and the host root become the ACME wiring, and what
 * acmeAvailable and the endpoint check then say. The table test writes each configuration under a
 * fake root, runs acmeAdapters over it and compares settings, note and directories. The remaining
 * tests cover a host without a root, a store path that is missing or not a directory, and endpoint
 * settings checked directly without a file.
 */
#include "acme/renewal/wiring.h"

#include <optional>

#include <gtest/gtest.h>

#include "testsupport/fakeroot.h"

namespace acmerenewal {
namespace {

// One configuration and the wiring expected from it. The defaults describe a run that falls back
// quietly: default web root, no providers, endpoint off, no note. A refused object expects those
// same values plus a note, which is why the failing rows spell out false, "", 0 and "" before the
// note's ending.
struct Case {
  std::string name;
  std::optional<std::string> file;  // the configuration's text; nullopt: no -config
  // Looked at just when file is nullopt; a row with text always gets its file written.
  bool missing = false;             // -config names a file that is not there
  std::string webroot{};            // "" for the default one
  size_t providers = 0;
  std::string listen{};
  std::string noteEnd{};  // how the note ends; "" for no note
};

class Settings : public ::testing::TestWithParam<Case> {};

TEST_P(Settings, FromTheConfigurationFile) {
  const Case& c = GetParam();
  testsupport::FakeRoot root;
  std::string path;
  if (c.file) {
    root.Write("agent.json", *c.file);
    path = root.Sub("agent.json");
  } else if (c.missing) {
    path = root.Sub("absent.json");
  }
  acmeDeps got = acmeAdapters(path);
  // A configured web root is expected word for word, "/srv/acme" staying "/srv/acme", while the
  // default one is expected under the fake root.
  const std::string want = c.webroot.empty() ? root.Sub("var/db/acme/challenges") : c.webroot;
  EXPECT_EQ(got.webroot, want);
  EXPECT_EQ(got.dns.size(), c.providers);
  EXPECT_EQ(got.endpoint.Listen, c.listen);
  if (c.noteEnd.empty()) {
    EXPECT_EQ(got.configNote, "");
  } else {
    // The start pins the file's path and the end pins the reason, so wording in between may change
    // without breaking the row.
    EXPECT_TRUE(got.configNote.starts_with("the acme section of " + path + ": ")) << got.configNote;
    EXPECT_TRUE(got.configNote.ends_with(c.noteEnd)) << got.configNote;
    // The same reason, unworded, from the reader itself.
    EXPECT_FALSE(loadACMESettings(path).ok());
  }
  // Whatever the object held, the places come from the host root.
  EXPECT_EQ(got.dir, root.Sub("var/db/quorvane/pki/acme"));
  EXPECT_EQ(got.accounts.Dir, root.Sub("var/db/quorvane/pki/acme/accounts"));
  EXPECT_EQ(got.liveDir, root.Sub("var/db/quorvane/pki/acme-live"));
  EXPECT_TRUE(got.newDNS);
  // Tests and callers may fill these in later; the wiring itself must leave both unset, unlike
  // newDNS, which it sets.
  EXPECT_FALSE(got.endpointGet);
  EXPECT_FALSE(got.client.HTTP);
}

// Valid on its own, as the all_good row shows. Two copies in one list therefore fail for the
// repeated name "cf" and for nothing else.
const std::string kProvider =
    R"({"name": "cf", "type": "cloudflare", "zones": ["example.org"], "credentialFile": "/etc/cf.token",
        "propagationSeconds": 0})";

INSTANTIATE_TEST_SUITE_P(
    acmeAdapters, Settings,
    ::testing::Values(
        Case{"no_config", std::nullopt}, Case{"missing_file", std::nullopt, true},
        Case{"no_acme_key", R"({"hostname": "fw1", "mcp": {"listen": "127.0.0.1:9745"}})"},
        Case{"acme_null", R"({"acme": null})"}, Case{"empty_webroot", R"({"acme": {"webroot": ""}})"},
        Case{"relative_webroot", R"({"acme": {"webroot": "srv/acme"}})", false, "", 0, "",
             "acme.webroot \"srv/acme\" is not an absolute path"},
        Case{"all_good",
             R"({"acme": {"webroot": "/srv/acme", "dnsProviders": [)" + kProvider +
                 R"(], "endpoint": {"listen": "127.0.0.1:9746", "suffixes": ["internal"]}, "other": 1}})",
             false, "/srv/acme", 1, "127.0.0.1:9746"},
        // A good web root does not survive a bad member beside it: the
        // whole object is set aside.
        Case{"good_webroot_bad_provider",
             R"({"acme": {"webroot": "/srv/acme", "dnsProviders": [{"name": 7}]}})", false, "", 0, "",
             "acme.dnsProviders.name: send a string, not a number"},
        Case{"good_webroot_bad_provider_check",
             R"({"acme": {"webroot": "/srv/acme", "dnsProviders": [)" + kProvider + ", " + kProvider + "]}}",
             false, "", 0, "", "dns provider cf is configured twice"},
        Case{"provider_check_first_fault",
             R"({"acme": {"dnsProviders": [{"name": "ns", "type": "rfc2136", "zones": ["example.org"],
                 "credentialFile": "/etc/ns.key", "server": "ns1:53"}]}})",
             false, "", 0, "", "dns provider ns: rfc2136 needs server (host:port) and tsigKeyName"},
        Case{"good_webroot_bad_endpoint",
             R"({"acme": {"webroot": "/srv/acme", "endpoint": "127.0.0.1:9746"}})", false, "", 0, "",
             "acme.endpoint: send an object, not a string"},
        Case{"acme_not_an_object", R"({"acme": ["/srv/acme"]})", false, "", 0, "",
             "acme: send an object, not a list"},
        Case{"malformed", R"({"acme": {"webroot": "/srv/acme")", false, "", 0, "",
             "unexpected end of JSON input"}),
    [](const auto& info) { return info.param.name; });

TEST(ACMEAdapters, NoHostRootLeavesACMENotSetUp) {
  testsupport::NoHostRoot env;
  // The empty path rules out a configuration fault, so the empty directories can come from the
  // missing host root alone. accounts.Dir must be empty too, not a bare "accounts" relative to the
  // working directory.
  acmeDeps a = acmeAdapters("");
  EXPECT_EQ(a.dir, "");
  EXPECT_EQ(a.accounts.Dir, "");
  // The store path does not exist either, but the ACME directory is tested first, so the answer is
  // about ACME and not the store.
  base::Error err = acmeAvailable(a, certstore::Store{"/nonexistent"});
  EXPECT_EQ(err.Text(), "ACME is not set up on this agent");
}

TEST(ACMEAvailable, FollowsTheCertificateStore) {
  testsupport::FakeRoot root;
  acmeDeps a = acmeAdapters("");
  // Not there yet: the first stored certificate makes it.
  EXPECT_FALSE(acmeAvailable(a, certstore::Store{root.Sub("var/db/quorvane/pki/certificates")}));
  // A plain file now sits where the directory belongs. Unlike a path that is merely absent, this
  // cannot be mended by storing the first certificate, so the store's own error must come through
  // unchanged.
  root.Write("var/db/quorvane/pki/certificates", "not a directory");
  base::Error err = acmeAvailable(a, certstore::Store{root.Sub("var/db/quorvane/pki/certificates")});
  EXPECT_EQ(err.Text(), root.Sub("var/db/quorvane/pki/certificates") + " is not a directory");
}

// Each row gives listen, baseUrl and suffixes in that order, then the exact error, "" for
// acceptance. "localhost:8443" is refused because a name is not an address literal. ".LAN." passes
// since it is compared as "lan", whereas "." has nothing left once its dots are stripped, which is
// why its message quotes an empty string. In the row with "lan" and "*.x" the good suffix comes
// first, showing that the check goes on past it.
TEST(EndpointSettings, Check) {
  struct Row {
    acmeEndpointSettings s;
    std::string error;
  } rows[] = {
      {{"", "http://x", {"*"}}, ""},  // off: nothing else is looked at
      {{"127.0.0.1:8443", "", {}}, ""},
      {{"[::1]:8443", "https://box.lan/acme", {".LAN."}}, ""},
      {{"localhost:8443", "", {}},
       R"(acme.endpoint.listen "localhost:8443" must be a loopback host:port (nginx serves it to the network))"},
      {{"0.0.0.0:8443", "", {}},
       R"(acme.endpoint.listen "0.0.0.0:8443" must be a loopback host:port (nginx serves it to the network))"},
      {{"192.0.2.1:8443", "", {}},
       R"(acme.endpoint.listen "192.0.2.1:8443" must be a loopback host:port (nginx serves it to the network))"},
      {{"127.0.0.1", "", {}},
       R"(acme.endpoint.listen "127.0.0.1" must be a loopback host:port (nginx serves it to the network))"},
      {{"127.0.0.1:8443", "http://box.lan/acme", {}},
       R"(acme.endpoint.baseUrl "http://box.lan/acme" must be an https URL)"},
      {{"127.0.0.1:8443", "", {"."}}, R"(acme.endpoint.suffixes: "" is not a DNS suffix)"},
      {{"127.0.0.1:8443", "", {"lan", "*.x"}}, R"(acme.endpoint.suffixes: "*.x" is not a DNS suffix)"},
      {{"127.0.0.1:8443", "", {"a_b"}}, R"(acme.endpoint.suffixes: "a_b" is not a DNS suffix)"},
  };
  for (const Row& r : rows) {
    base::Error err = r.s.check();
    EXPECT_EQ(err ? err.Text() : "", r.error) << r.s.Listen << " " << r.s.BaseURL;
  }
}

}  // namespace
}  // namespace acmerenewal
