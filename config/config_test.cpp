#include "config/config.h"

#include <unistd.h>

#include <climits>

#include <gtest/gtest.h>

#include "testsupport/tempdir.h"

namespace config {
namespace {

std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  ::gethostname(buf, sizeof buf - 1);
  return buf;
}

struct Case {
  std::string name;
  std::string file;
  std::string err;
  // Checked when the load succeeds.
  std::string listen = "127.0.0.1:9745";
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
    EXPECT_EQ(cfg.error().Text(), c.err);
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
        Case{"empty_file_is_an_error", "", "unexpected end of JSON input"},
        Case{"empty_object_gives_defaults", "{}", ""},
        Case{"service_cannot_be_changed", R"({"service":"dns","mcp":{"listen":""}})", ""},
        Case{"fallback_port_becomes_the_hosts", R"({"mcp":{"listen":"127.0.0.1:9740"}})", ""},
        Case{"fallback_port_elsewhere_stays", R"({"mcp":{"listen":"0.0.0.0:9740"}})", "", "0.0.0.0:9740"},
        Case{"negative_heartbeat_and_empty_hostname", R"({"heartbeatIntervalSec":-3,"hostname":""})", ""},
        Case{"keys_without_regard_to_case", R"({"HostName":"h1","MCP":{"Listen":"10.0.0.1:1"}})", "",
             "10.0.0.1:1", "h1"},
        Case{"unknown_keys_ignored", R"({"acme":{"webroot":"/x"},"nope":[1]})", ""},
        Case{"string_for_integer_refused", R"({"listenPort":"80"})",
             "json: cannot unmarshal string into field listenPort of type int"}),
    [](const auto& info) { return info.param.name; });

TEST(LoadAgent, MissingAndUnreadableFiles) {
  testsupport::TempDir dir;
  auto missing = LoadAgent(dir.Sub("none.json"), "host", true);
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->mcp.listen, "127.0.0.1:9745");

  auto refused = LoadAgent(dir.Sub("none.json"), "host", false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "open " + dir.Sub("none.json") + ": no such file or directory");

  // A directory is not a missing file: its read error is returned.
  auto directory = LoadAgent(dir.path(), "host", true);
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error().Text(), "read " + dir.path() + ": is a directory");

  auto none = LoadAgent("", "host", false);
  ASSERT_TRUE(none.ok());
}

TEST(DefaultListenFor, KnownAndUnknown) {
  EXPECT_EQ(DefaultListenFor("host"), "127.0.0.1:9745");
  EXPECT_EQ(DefaultListenFor("nosuch"), "127.0.0.1:9740");
}

}  // namespace
}  // namespace config
