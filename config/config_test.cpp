/*
 * Checks loading against files written to a temporary directory, and the bounds that the range
 * functions put on single settings. One parameterised test runs a table of file contents; separate
 * tests cover missing files, a directory, null members and numeric limits. Error texts are
 * compared whole, so a change of wording fails here too.
 */
#include "config/config.h"

#include <climits>
#include <limits>
#include <unistd.h>

#include <gtest/gtest.h>

#include "config/ranges.h"
#include "testsupport/tempdir.h"

namespace config {
namespace {

std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  ::gethostname(buf, sizeof buf - 1);
  return buf;
}

// Ends the errors about the file itself, not those about its contents. Written out here instead of
// taken from kConfigFile, so a change there shows; 1048576 is kMaxConfigFile, 1 << 20.
const std::string kRemedy =
    "give -config a regular file of at most 1048576 bytes that holds the JSON configuration and that this "
    "agent's user can read";

struct Case {
  std::string name;
  std::string file;
  // The whole error text expected, with PATH standing for the file's path, which is known only at
  // run time. Empty means that the load must succeed.
  std::string err;
  // Checked when the load succeeds.
  std::string listen = "127.0.0.1:9745";
  // Taken from the running machine, as the loader does, so a case that sets no name passes on any
  // host.
  std::string hostname = hostName();
  int64_t heartbeat = 15;
};

class LoadAgentTest : public testing::TestWithParam<Case> {};

TEST_P(LoadAgentTest, Load) {
  const Case& c = GetParam();
  testsupport::TempDir dir;
  dir.Write("agent.json", c.file);
  auto cfg = LoadAgent(dir.Sub("agent.json"), "host", true);
  if (!c.err.empty()) {
    ASSERT_FALSE(cfg.ok());
    std::string want = c.err;
    // A decoding error names the member and not the file, so it has no PATH and is compared as it
    // stands.
    if (auto at = want.find("PATH"); at != std::string::npos) want.replace(at, 4, dir.Sub("agent.json"));
    EXPECT_EQ(cfg.error().Text(), want);
    return;
  }
  ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
  EXPECT_EQ(cfg->service, "host");
  EXPECT_EQ(cfg->mcp.listen, c.listen);
  EXPECT_EQ(cfg->hostname, c.hostname);
  EXPECT_EQ(cfg->heartbeatIntervalSec, c.heartbeat);
  EXPECT_EQ(cfg->mcp.path, "/mcp/sse");
}

INSTANTIATE_TEST_SUITE_P(
    Files, LoadAgentTest,
    testing::Values(
        Case{"empty_file_is_an_error", "", "the configuration file PATH is empty; " + kRemedy},
        Case{"empty_object_gives_defaults", "{}", ""},
        Case{"service_cannot_be_changed", R"({"service":"dns","mcp":{"listen":""}})", ""},
        Case{"fallback_port_becomes_the_hosts", R"({"mcp":{"listen":"127.0.0.1:9740"}})", ""},
        Case{"fallback_port_elsewhere_stays", R"({"mcp":{"listen":"0.0.0.0:9740"}})", "", "0.0.0.0:9740"},
        Case{"negative_heartbeat_and_empty_hostname", R"({"heartbeatIntervalSec":-3,"hostname":""})", ""},
        Case{"keys_without_regard_to_case", R"({"HostName":"h1","MCP":{"Listen":"10.0.0.1:1"}})", "",
             "10.0.0.1:1", "h1"},
        Case{"unknown_keys_ignored", R"({"acme":{"webroot":"/x"},"nope":[1]})", ""},
        Case{"string_for_integer_refused", R"({"listenPort":"80"})",
             "listenPort: send a whole number, not a string"}),
    [](const auto& info) { return info.param.name; });

TEST(LoadAgent, MissingAndUnreadableFiles) {
  testsupport::TempDir dir;
  auto missing = LoadAgent(dir.Sub("none.json"), "host", true);
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->mcp.listen, "127.0.0.1:9745");

  auto refused = LoadAgent(dir.Sub("none.json"), "host", false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(),
            "the configuration file " + dir.Sub("none.json") + " does not exist; " + kRemedy);

  // A directory is not a missing file: it is refused for what it is.
  auto directory = LoadAgent(dir.path(), "host", true);
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error().Text(),
            "the configuration file " + dir.path() + " is a directory, not a regular file; " + kRemedy);

  // An empty path means that no file was named, so nothing is read and the load succeeds even
  // where a missing file is refused.
  auto none = LoadAgent("", "host", false);
  ASSERT_TRUE(none.ok());
}

// Null must keep the value decoded so far, not only the default. The file therefore gives labels,
// allowedOrigins and mcp a value first and null afterwards, and the earlier values have to
// survive.
TEST(LoadAgent, NullLeavesAFieldAsItWas) {
  testsupport::TempDir dir;
  dir.Write(
      "agent.json",
      R"({"labels":{"site":"a"},"labels":null,"hostname":null,"heartbeatIntervalSec":null,)"
      R"("mcp":{"allowedOrigins":["https://x.example"],"allowedOrigins":null,"path":null},"mcp":null})");
  auto cfg = LoadAgent(dir.Sub("agent.json"), "host", true);
  ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
  EXPECT_EQ(cfg->labels, (std::map<std::string, std::string>{{"site", "a"}}));
  EXPECT_EQ(cfg->mcp.allowedOrigins, std::vector<std::string>{"https://x.example"});
  EXPECT_EQ(cfg->mcp.path, "/mcp/sse");
  EXPECT_EQ(cfg->hostname, hostName());
  EXPECT_EQ(cfg->heartbeatIntervalSec, 15);
}

TEST(Ranges, RevocationGraceUpToThirtyDays) {
  struct Case {
    int64_t seconds;
    bool ok;
  };
  // Both edges are tried: 2592000 (30 x 86400) is the last value accepted and 2592001 the first
  // refused, with -1 just below the lower end.
  for (const Case& c :
       std::vector<Case>{{0, true}, {3600, true}, {2592000, true}, {2592001, false}, {-1, false}}) {
    MCPConfig m;
    m.clientCRLGraceSec = c.seconds;
    auto grace = ClientCRLGrace(m);
    ASSERT_EQ(grace.ok(), c.ok) << c.seconds;
    if (c.ok) {
      EXPECT_EQ(*grace, std::chrono::seconds(c.seconds));
    } else {
      EXPECT_EQ(
          grace.error().Text(),
          "mcp.clientCRLGraceSec: " + std::to_string(c.seconds) +
              " is out of range; set it to 0 (the default, one day) or a number of seconds up to 2592000 (30 "
              "days): a longer grace would let a revoked certificate back in for that long");
    }
  }
}

TEST(Ranges, SessionDurationsAreHeldBelowOverflow) {
  using std::chrono::seconds;
  struct Case {
    int64_t given;
    std::chrono::nanoseconds want;
  };
  // Nanoseconds in 64 bits reach about 9.22e18. The cap of 3155760000 seconds is about 3.16e18 and
  // fits, but the largest int64_t taken as seconds would overflow, so it must come back as the
  // cap.
  for (const Case& c : std::vector<Case>{{0, seconds(0)},
                                         {60, seconds(60)},
                                         {kMaxSessionSec, seconds(kMaxSessionSec)},
                                         {std::numeric_limits<int64_t>::max(), seconds(kMaxSessionSec)}}) {
    MCPConfig m;
    m.sessionTtlSec = c.given;
    m.keepAliveSec = c.given;
    auto ttl = SessionTTL(m);
    ASSERT_TRUE(ttl.ok()) << c.given << ": " << ttl.error().Text();
    EXPECT_EQ(*ttl, c.want) << c.given;
    EXPECT_EQ(KeepAlive(m), c.want) << c.given;
  }
}

TEST(Ranges, ANegativeSessionLifetimeIsRefused) {
  for (int64_t given : {int64_t{-1}, std::numeric_limits<int64_t>::min()}) {
    MCPConfig m;
    m.sessionTtlSec = given;
    auto ttl = SessionTTL(m);
    ASSERT_FALSE(ttl.ok()) << given;
    EXPECT_EQ(ttl.error().Text(),
              "mcp.sessionTtlSec: " + std::to_string(given) +
                  " is out of range; set it to 0 (the default, 30 minutes) or the number of "
                  "seconds an idle session lives; no value keeps sessions forever");
  }
  // The keep-alive interval keeps its reading: not above 0 is the default.
  MCPConfig m;
  m.keepAliveSec = -5;
  EXPECT_EQ(KeepAlive(m), std::chrono::nanoseconds(0));
}

// The whole trimmed value has to match, so a path that ends in "off" and a word that begins with
// it both stay on, as does an empty value.
TEST(Ranges, WaysOfSayingOff) {
  for (const char* off : {"off", " OFF ", "None", "false", "\tDisabled\n"}) EXPECT_TRUE(SaysOff(off)) << off;
  for (const char* on : {"", "/var/log/off", "no", "0", "offline"}) EXPECT_FALSE(SaysOff(on)) << on;
}

TEST(DefaultListenFor, KnownAndUnknown) {
  EXPECT_EQ(DefaultListenFor("host"), "127.0.0.1:9745");
  EXPECT_EQ(DefaultListenFor("nosuch"), "127.0.0.1:9740");
}

}  // namespace
}  // namespace config
