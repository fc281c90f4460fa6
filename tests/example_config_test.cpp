// The example configuration file in config/, read by the real loaders: the
// agent's record, the server's settings built from it, and the acme object.
// Every key the loaders know is in the example and every key of the example
// is one they know (the file format ignores unknown keys, so a misspelt key
// would otherwise pass unnoticed), and the README's configuration reference
// names each of them.
#include <set>
#include <string>

#include <boost/json.hpp>

#include <gtest/gtest.h>

#include "acme/renewal/settings.h"
#include "agent/identity.h"
#include "agentsvc/settings.h"
#include "config/config.h"
#include "internal/fsutil/files.h"
#include "internal/jsonio/encode.h"

namespace {

const std::string kExample = std::string(QV_SOURCE_DIR) + "/config/example.json";

// Every key path below an object ("mcp.listen"); the members of objects in
// lists are named after the list ("acme.dnsProviders[].name"). Maps of the
// operator's own (labels) count as one key.
void keys(const boost::json::value& v, const std::string& prefix, std::set<std::string>& out) {
  if (const auto* arr = v.if_array()) {
    for (const auto& item : *arr) keys(item, prefix + "[]", out);
    return;
  }
  const auto* obj = v.if_object();
  if (obj == nullptr) return;
  for (const auto& [k, member] : *obj) {
    std::string path = prefix.empty() ? std::string(k) : prefix + "." + std::string(k);
    out.insert(path);
    if (path != "labels") keys(member, path, out);
  }
}

boost::json::value parse(const std::string& text) { return boost::json::parse(text); }

TEST(ExampleConfig, LoadsThroughTheAgentsLoaders) {
  auto cfg = config::LoadAgent(kExample, "host", false);
  ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
  EXPECT_EQ(cfg->fqdn, "box.example.internal");
  EXPECT_EQ(cfg->mcp.listen, "127.0.0.1:9745");
  EXPECT_EQ(cfg->auth.tokenFile, "/usr/local/etc/quorvane/host.token");
  EXPECT_EQ(cfg->labels.at("site"), "lab-2");

  agentsvc::Options opts;
  opts.Service = "host";
  agent::Identity id;
  id.Service = "host";
  auto settings = agentsvc::SettingsFrom(*cfg, opts, id);
  ASSERT_TRUE(settings.ok()) << settings.error().Text();
  EXPECT_EQ(settings->auditTrail, "/var/log/quorvane/host/audit.jsonl");
  EXPECT_EQ(settings->server.http.addr, "127.0.0.1:9745");

  auto acme = acmerenewal::loadACMESettings(kExample);
  ASSERT_TRUE(acme.ok()) << acme.error().Text();
  EXPECT_EQ(acme->Webroot, "/var/db/acme/challenges");
  ASSERT_EQ(acme->DNSProviders.size(), 2u);
  EXPECT_EQ(acme->Endpoint.Listen, "127.0.0.1:9746");
}

TEST(ExampleConfig, NamesEveryKeyTheLoadersKnowAndNoOther) {
  auto text = fsutil::ReadFile(kExample);
  ASSERT_TRUE(text.ok()) << text.error().Text();
  std::set<std::string> example;
  keys(parse(*text), "", example);

  // What the loaders know: their records written back out, every member
  // present (the example sets each optional one).
  auto cfg = config::LoadAgent(kExample, "host", false);
  ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
  auto acme = acmerenewal::loadACMESettings(kExample);
  ASSERT_TRUE(acme.ok()) << acme.error().Text();
  auto agentJSON = jsonio::Encode(*cfg);
  auto acmeJSON = jsonio::Encode(*acme);
  ASSERT_TRUE(agentJSON.ok() && acmeJSON.ok());
  std::set<std::string> known;
  keys(parse(*agentJSON), "", known);
  known.insert("acme");
  keys(parse(*acmeJSON), "acme", known);
  // The program names its own service; the key is read and set aside.
  known.erase("service");

  for (const auto& k : example)
    EXPECT_TRUE(known.count(k)) << k << " is in the example but no loader reads it";
  for (const auto& k : known)
    EXPECT_TRUE(example.count(k)) << k << " is read by a loader but not in the example";

  // The README's configuration reference names each key as `key`.
  auto readme = fsutil::ReadFile(std::string(QV_SOURCE_DIR) + "/README.md");
  ASSERT_TRUE(readme.ok()) << readme.error().Text();
  for (const auto& k : known) {
    EXPECT_NE(readme->find("`" + k + "`"), std::string::npos) << k << " is not in the README's reference";
  }
}

}  // namespace
