/*
 * Checks which settings and note acmeSettingsFor gives for a configuration that is not named, not
 * there, silent about ACME, good or faulty. Each Case becomes one test, which writes its text
 * under a fake root, loads it and compares the result. A case that expects a note also expects
 * default settings, and loadACMESettings must fail for the same path.
 */
#include "tools/acme/settings.h"

#include <optional>

#include <gtest/gtest.h>

#include "testsupport/fakeroot.h"

namespace tools::acme {
namespace {

struct Case {
  std::string name;
  std::optional<std::string> file;  // the configuration's text; nullopt: no -config
  bool missing = false;             // -config names a file that is not there
  std::string webroot{};            // "" for the default one
  size_t providers = 0;
  std::string listen{};
  std::string noteEnd{};  // how the note ends; "" for no note
};

class Settings : public ::testing::TestWithParam<Case> {};

TEST_P(Settings, FromTheConfigurationFile) {
  // The fake root has to exist before the settings are loaded, since the default web root is
  // expected inside it.
  const Case& c = GetParam();
  testsupport::FakeRoot root;
  std::string path;
  // A case with text ignores missing. With neither, path stays empty, which stands for a run
  // without -config.
  if (c.file) {
    root.Write("agent.json", *c.file);
    path = root.Sub("agent.json");
  } else if (c.missing) {
    path = root.Sub("absent.json");
  }
  acmeConfig got = acmeSettingsFor(path);
  const std::string want = c.webroot.empty() ? root.Sub("var/db/acme/challenges") : c.webroot;
  EXPECT_EQ(got.Settings.Webroot, want);
  EXPECT_EQ(got.Settings.DNSProviders.size(), c.providers);
  EXPECT_EQ(got.Settings.Endpoint.Listen, c.listen);
  if (c.noteEnd.empty()) {
    EXPECT_EQ(got.Note, "");
  } else {
    // The start and the end are compared apart, so the wording the reader puts between them is
    // left free.
    EXPECT_TRUE(got.Note.starts_with("the acme section of " + path + ": ")) << got.Note;
    EXPECT_TRUE(got.Note.ends_with(c.noteEnd)) << got.Note;
    // The same reason, unworded, from the reader itself.
    EXPECT_FALSE(loadACMESettings(path).ok());
  }
}

// One good provider entry. all_good uses it once; good_webroot_bad_provider_check uses it twice to
// get the duplicate-name fault.
const std::string kProvider =
    R"({"name": "cf", "type": "cloudflare", "zones": ["example.org"], "credentialFile": "/etc/cf.token",
        "propagationSeconds": 0})";

// The case name becomes the test's name, so it must be unique and made of letters, digits and
// underscores. The cases without a noteEnd show that a missing file, a null acme and an empty web
// root count as not configured, not as faults.
INSTANTIATE_TEST_SUITE_P(
    loadACMESettings, Settings,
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
             "json: cannot unmarshal number into field acme.dnsProviders.name of type string"},
        Case{"good_webroot_bad_provider_check",
             R"({"acme": {"webroot": "/srv/acme", "dnsProviders": [)" + kProvider + ", " + kProvider + "]}}",
             false, "", 0, "", "dns provider cf is configured twice"},
        Case{"provider_check_first_fault",
             R"({"acme": {"dnsProviders": [{"name": "ns", "type": "rfc2136", "zones": ["example.org"],
                 "credentialFile": "/etc/ns.key", "server": "ns1:53"}]}})",
             false, "", 0, "", "dns provider ns: rfc2136 needs server (host:port) and tsigKeyName"},
        Case{"good_webroot_bad_endpoint",
             R"({"acme": {"webroot": "/srv/acme", "endpoint": "127.0.0.1:9746"}})", false, "", 0, "",
             "json: cannot unmarshal string into field acme.endpoint of type object"},
        Case{"acme_not_an_object", R"({"acme": ["/srv/acme"]})", false, "", 0, "",
             "json: cannot unmarshal array into field acme of type object"},
        Case{"malformed", R"({"acme": {"webroot": "/srv/acme")", false, "", 0, "",
             "unexpected end of JSON input"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tools::acme
