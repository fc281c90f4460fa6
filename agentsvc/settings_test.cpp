// Every configuration key, set to a value other than its default, arrives
// where start-up reads it: the tool server's settings, the fleet gate's, the
// audit trail's path, the fence, the token, the identity or the runtime's
// configuration. A key with no row here fails the first test, so a field
// added to the configuration cannot go unread unnoticed.
#include "agentsvc/settings.h"

#include <functional>
#include <set>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include "auth/auth.h"
#include "internal/jsonio/encode.h"
#include "testsupport/fakeroot.h"
#include "testsupport/logcapture.h"
#include "testsupport/pki.h"

namespace agentsvc {
namespace {

// What start-up builds from one configuration file.
struct Started {
  // Every later member is derived from this one, so a reader taken from them shows that a key got
  // past the load and through the step after it.
  config::AgentConfig cfg;
  agent::Identity identity;
  ServeSettings settings;
  // May be null, so the mcp.fleetTermFile row tests it first and a missing fence shows as a
  // mismatch instead of a crash.
  std::shared_ptr<fleet::TermFence> fence;
  std::shared_ptr<auth::Validator> validator;
};

// Turns a duration into the text a row can compare, as 7200 s into "7200". The cast drops any
// fraction of a second, so a row sees whole seconds only.
std::string seconds(std::chrono::nanoseconds d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// The comma goes in only once out has text, so host.info and cert.issue give
// "host.info,cert.issue" and an empty list gives an empty string.
std::string list(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : ",") + i;
  return out;
}

struct Row {
  std::string key;    // the setting's name, its keys joined by dots
  std::string value;  // its JSON value in the file
  std::string want;   // what the reader below shows of it
  std::function<std::string(const Started&)> read;
};

// {dir} in a value or a wanted text stands for the fake root's path.
std::vector<Row> rows() {
  using S = const Started&;
  // Both configuration tests use these rows: one compares the keys with the default record's, the
  // other writes all the values into one file and reads them back. Flags are shown through
  // std::to_string, so true is wanted as "1".
  return {
      {"hostId", R"("3f2a-cfg-host-id")", "3f2a-cfg-host-id", [](S s) { return s.identity.HostID; }},
      {"hostname", R"("cfg-host")", "cfg-host", [](S s) { return s.identity.Hostname; }},
      {"fqdn", R"("cfg-host.fleet.test")", "cfg-host.fleet.test", [](S s) { return s.identity.FQDN; }},
      {"instanceId", R"("i-42")", "i-42", [](S s) { return s.identity.InstanceID; }},
      // The caller's service name wins over the file's.
      {"service", R"("dns")", "host", [](S s) { return s.cfg.service; }},
      {"controlPlaneUrl", R"("https://cp.test")", "https://cp.test",
       [](S s) { return s.cfg.controlPlaneUrl; }},
      {"listenAddr", R"("10.0.0.9")", "10.0.0.9", [](S s) { return s.cfg.listenAddr; }},
      {"listenPort", "7001", "7001", [](S s) { return std::to_string(s.cfg.listenPort); }},
      {"heartbeatIntervalSec", "33", "33", [](S s) { return std::to_string(s.cfg.heartbeatIntervalSec); }},
      {"dataDir", R"("/var/db/cfg-data")", "/var/db/cfg-data", [](S s) { return s.cfg.dataDir; }},
      {"logLevel", R"("debug")", "debug", [](S s) { return s.cfg.logLevel; }},
      {"labels", R"({"rack":"r7"})", "r7", [](S s) { return s.identity.Labels.at("rack"); }},
      {"mcp.listen", R"("127.0.0.1:7011")", "127.0.0.1:7011",
       [](S s) { return s.settings.server.http.addr; }},
      {"mcp.path", R"("/agent/sse")", "/agent/sse", [](S s) { return s.settings.server.path; }},
      {"mcp.tlsCert", R"("/etc/cfg.crt")", "/etc/cfg.crt",
       [](S s) { return s.settings.server.http.tlsCertFile; }},
      {"mcp.tlsKey", R"("/etc/cfg.key")", "/etc/cfg.key",
       [](S s) { return s.settings.server.http.tlsKeyFile; }},
      {"mcp.endpoint", R"("https://cfg-host.fleet.test:7011/agent/sse")",
       "https://cfg-host.fleet.test:7011/agent/sse", [](S s) { return s.identity.Endpoint; }},
      {"mcp.streamPath", R"("/agent/stream")", "/agent/stream",
       [](S s) { return s.settings.server.streamPath; }},
      {"mcp.allowedOrigins", R"(["https://console.test"])", "https://console.test",
       [](S s) { return list(s.settings.server.http.allowedOrigins); }},
      {"mcp.auditTrail", R"("{dir}/trail/audit.jsonl")", "{dir}/trail/audit.jsonl",
       [](S s) { return s.settings.auditTrail; }},
      {"mcp.fleetTermFile", R"("{dir}/fence/host.json")", "{dir}/fence/host.json",
       [](S s) { return s.fence ? s.fence->path() : ""; }},
      {"mcp.fleetMasterCAFile", R"("{dir}/masters.pem")", "{dir}/masters.pem",
       [](S s) { return s.settings.fleet.mastersFile; }},
      {"mcp.fleetMasterCertByProxy", "true", "1",
       [](S s) { return std::to_string(s.settings.fleet.byProxy); }},
      {"mcp.clientCRLDir", R"("/etc/cfg-lists")", "/etc/cfg-lists",
       [](S s) { return s.settings.server.http.clientCRLDir; }},
      {"mcp.clientCRLGraceSec", "7200", "7200",
       [](S s) { return seconds(s.settings.server.http.clientCRLGrace); }},
      {"mcp.auditArgumentsFor", R"(["host.info","cert.issue"])", "host.info,cert.issue",
       [](S s) { return list(s.settings.server.auditArgumentsFor); }},
      {"mcp.sessionTtlSec", "600", "600", [](S s) { return seconds(s.settings.server.sessionTTL); }},
      {"mcp.keepAliveSec", "20", "20", [](S s) { return seconds(s.settings.server.keepAlive); }},
      {"mcp.maxSessions", "9", "9", [](S s) { return std::to_string(s.settings.server.maxSessions); }},
      {"auth.tokenFile", R"("{dir}/token")", "1",
       [](S s) { return std::to_string(auth::Valid(s.validator.get(), "file-token-1")); }},
      // The inline token reaches the validator only without a token file.
      {"auth.token", R"("inline-token-2")", "inline-token-2", [](S s) { return s.cfg.auth.token; }},
  };
}

// Each pass searches again from the start and replaces the five characters of {dir}, so
// "{dir}/token" with /x becomes "/x/token". The text put in must not contain {dir} itself, or the
// loop would never end.
std::string replaceDir(std::string s, const std::string& dir) {
  for (size_t at; (at = s.find("{dir}")) != std::string::npos;) s.replace(at, 5, dir);
  return s;
}

// The dotted names of every field of the configuration record, a map
// counting as one setting.
void collectKeys(const boost::json::object& o, const std::string& prefix, std::set<std::string>& out) {
  for (const auto& kv : o) {
    std::string name = prefix + std::string(kv.key());
    // The names inside labels are the user's data, not settings. If it were descended into, an
    // empty map would add no key at all and a filled one would add names such as labels.rack, and
    // neither would match the labels row.
    if (kv.value().is_object() && name != "labels") {
      // The prefix grows by one part per level: inside mcp it is "mcp.", so listen is recorded as
      // mcp.listen, the form the rows use.
      collectKeys(kv.value().as_object(), name + ".", out);
    } else {
      out.insert(name);
    }
  }
}

// Taking the names from the encoded default record, not from a list kept here, is what makes a
// newly encoded field appear in the comparison without an edit to this test.
boost::json::object defaults() {
  auto js = jsonio::Encode(config::DefaultAgent());
  EXPECT_TRUE(js.ok());
  return boost::json::parse(*js).as_object();
}

// Follows the dotted name one object at a time: for mcp.listen it looks up mcp, moves start to 4,
// then looks up listen. Null means that a part is missing or that a part before the last is not an
// object. The result points into o, which must outlive it.
const boost::json::value* at(const boost::json::object& o, const std::string& dotted) {
  const boost::json::object* cur = &o;
  size_t start = 0;
  for (;;) {
    size_t dot = dotted.find('.', start);
    std::string part = dotted.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    const boost::json::value* v = cur->if_contains(part);
    // One return serves two cases: a missing part gives null, and the last part gives its value.
    if (v == nullptr || dot == std::string::npos) return v;
    cur = v->if_object();
    if (cur == nullptr) return nullptr;
    start = dot + 1;
  }
}

TEST(Settings, EveryConfigurationKeyHasARowWithANonDefaultValue) {
  std::set<std::string> keys;
  boost::json::object def = defaults();
  collectKeys(def, "", keys);
  std::set<std::string> covered;
  for (const Row& r : rows()) {
    covered.insert(r.key);
    const boost::json::value* d = at(def, r.key);
    // Ends the test at an unknown key, since the next check dereferences d.
    ASSERT_NE(d, nullptr) << r.key << " is no configuration key";
    // A row holding the default would pass the arrival test even if nothing read the key. Nothing
    // is opened here, so /x will do for the root's path.
    EXPECT_NE(*d, boost::json::parse(replaceDir(r.value, "/x"))) << r.key << " is set to its default";
  }
  // Unknown row keys have already stopped the loop, so a difference here is a field that no row
  // covers. Two rows with one key count once in the set.
  EXPECT_EQ(covered, keys) << "every configuration key needs a row saying where it arrives";
}

TEST(Settings, EveryConfigurationKeyArrives) {
  testsupport::FakeRoot root;
  testsupport::LogCapture quiet;
  const std::string dir = root.path();
  root.Write("masters.pem", testsupport::Authority("fleet masters").PEM());
  // The newline ends the file's line and is not part of the token: the auth.tokenFile row checks
  // file-token-1 without it.
  root.Write("token", "file-token-1\n", 0600);
  boost::json::object file;
  for (const Row& r : rows()) {
    // Only the first dot splits the key, so a row can name a setting at most one object deep; with
    // two dots, the rest would become a single member name containing a dot.
    size_t dot = r.key.find('.');
    boost::json::value v = boost::json::parse(replaceDir(r.value, dir));
    if (dot == std::string::npos) {
      file[r.key] = v;
    } else {
      std::string outer = r.key.substr(0, dot);
      // Made only for the first row of a group; making it again would drop the members that
      // earlier mcp or auth rows had added.
      if (!file.contains(outer)) file[outer] = boost::json::object();
      file[outer].as_object()[r.key.substr(dot + 1)] = v;
    }
  }
  root.Write("agent.json", boost::json::serialize(file));

  Options opts;
  opts.Service = "host";
  Started s;
  // The file names the service dns while the caller passes host, so the service row shows which of
  // the two is kept.
  auto cfg = config::LoadAgent(root.Sub("agent.json"), "host", false);
  ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
  s.cfg = *cfg;
  // Has to come before SettingsFrom, which takes the identity for the server information.
  s.identity = agent::BuildIdentity(agent::InputsFromConfig(opts.Service, "test", s.cfg), agent::ThisHost());
  auto settings = SettingsFrom(s.cfg, opts, s.identity);
  ASSERT_TRUE(settings.ok()) << settings.error().Text();
  s.settings = std::move(*settings);
  auto fence = OpenFence(opts, s.cfg);
  ASSERT_TRUE(fence.ok()) << fence.error().Text();
  s.fence = *fence;
  auto validator = auth::NewValidatorFromConfig(s.cfg.auth.token, s.cfg.auth.tokenFile);
  ASSERT_TRUE(validator.ok()) << validator.error().Text();
  s.validator = *validator;

  // EXPECT rather than ASSERT, so one run names every key that does not arrive. The wanted text
  // gets the same root path as the values written to the file.
  for (const Row& r : rows()) EXPECT_EQ(r.read(s), replaceDir(r.want, dir)) << r.key;
  // With a list folder, its lists in force are kept with the agent's other
  // state, under the host root.
  EXPECT_EQ(s.settings.server.http.clientCRLKeptDir, dir + "/var/db/quorvane/client-crl/host");
}

TEST(Settings, AServiceWithoutAFenceOpensNoneAndSaysNothing) {
  testsupport::LogCapture logs;
  Options opts;
  opts.Service = "host";
  opts.NoFleetFence = true;
  config::AgentConfig cfg = config::DefaultAgent();
  // The fence and masters settings are filled in on purpose: the null fence and empty mastersFile
  // below then come from NoFleetFence, not from a configuration that lacks them.
  cfg.mcp.fleetTermFile = "relative";
  cfg.mcp.fleetMasterCAFile = "/etc/masters.pem";
  cfg.mcp.fleetMasterCertByProxy = true;
  // Gives an empty trail path, which keeps the audit trail out of this test.
  cfg.mcp.auditTrail = "off";
  auto f = OpenFence(opts, cfg);
  ASSERT_TRUE(f.ok());
  // Running without a fence is a success holding a null pointer, so a caller must test the pointer
  // as well as ok().
  EXPECT_EQ(*f, nullptr);
  // Checked before SettingsFrom runs, so only what OpenFence logged can count.
  EXPECT_TRUE(logs.Lines().empty()) << "a service without a fence says nothing about it";
  auto s = SettingsFrom(cfg, opts, agent::Identity{});
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_EQ(s->fleet.mastersFile, "") << "nor does it check masters' certificates";
  EXPECT_FALSE(s->fleet.byProxy);
}

}  // namespace
}  // namespace agentsvc
