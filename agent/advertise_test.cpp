/*
 * Pins the advertising rule and the two endpoint path helpers with tables of inputs and expected
 * results. A row's name field becomes the suffix of its test's name, and one parameterised body
 * per table passes the row to the function and compares what comes back. The host name and its
 * confidence are handed in as plain values rather than guessed, so a row fixes the whole input of
 * the rule.
 */
#include "agent/advertise.h"

#include <gtest/gtest.h>

namespace agent {
namespace {

// The name must be unique in its table and hold only letters, digits and underscores, as gtest
// demands of generated names. An empty hostPort together with an empty source is the expectation
// that nothing can be advertised.
struct AdvertiseCase {
  std::string name;
  std::string listen;
  std::string fqdn;
  Confidence confidence;
  std::string hostPort;
  std::string source;
};

class AdvertiseTest : public testing::TestWithParam<AdvertiseCase> {};

TEST_P(AdvertiseTest, Rule) {
  const auto& c = GetParam();
  Advertised got = Advertise(c.listen, c.fqdn, c.confidence);
  EXPECT_EQ(got.hostPort, c.hostPort);
  EXPECT_EQ(got.source, c.source);
}

INSTANTIATE_TEST_SUITE_P(
    Table, AdvertiseTest,
    testing::Values(
        AdvertiseCase{"port_only_verified", ":9745", "box.example.com", 2, "box.example.com:9745", "fqdn"},
        AdvertiseCase{"port_only_unverified", ":9745", "box.example.com", 1, "box.example.com:9745",
                      "fqdn-unverified"},
        AdvertiseCase{"port_only_unknown_name", ":9745", "box.example.com", 0, "127.0.0.1:9745", "loopback"},
        AdvertiseCase{"ipv6_any", "[::]:9745", "box.example.com", 2, "box.example.com:9745", "fqdn"},
        AdvertiseCase{"ipv4_any", "0.0.0.0:9745", "box.example.com", 1, "box.example.com:9745",
                      "fqdn-unverified"},
        AdvertiseCase{"empty_host", ":9745", "box", 2, "127.0.0.1:9745", "loopback"},
        AdvertiseCase{"fqdn_is_loopback_name", "0.0.0.0:9745", "localhost.localdomain", 2, "127.0.0.1:9745",
                      "loopback"},
        AdvertiseCase{"fqdn_with_colon_bracketed", ":9745", "fd00::1.example", 2, "[fd00::1.example]:9745",
                      "fqdn"},
        AdvertiseCase{"wildcard_without_port", "0.0.0.0:", "box.example.com", 2, "", ""},
        AdvertiseCase{"bare_colon", ":", "box.example.com", 2, "", ""},
        AdvertiseCase{"loopback_v4", "127.0.0.1:9745", "box.example.com", 2, "127.0.0.1:9745", "loopback"},
        AdvertiseCase{"loopback_v6", "[::1]:9745", "", 0, "[::1]:9745", "loopback"},
        AdvertiseCase{"loopback_name", "LocalHost:9745", "", 0, "LocalHost:9745", "loopback"},
        AdvertiseCase{"loopback_mapped", "[::ffff:127.0.0.2]:80", "", 0, "[::ffff:127.0.0.2]:80", "loopback"},
        AdvertiseCase{"routable_address", "192.0.2.10:9745", "box.example.com", 2, "192.0.2.10:9745",
                      "listen"},
        AdvertiseCase{"named_bind", "box.example.com:9745", "", 0, "box.example.com:9745", "listen"},
        AdvertiseCase{"does_not_split", "box", "box.example.com", 2, "box", "listen"}),
    [](const auto& info) { return info.param.name; });

struct SwapCase {
  std::string name;
  std::string endpoint;
  std::string oldPath;
  std::string newPath;
  std::string want;
};

class SwapPathTest : public testing::TestWithParam<SwapCase> {};

TEST_P(SwapPathTest, Swaps) {
  const auto& c = GetParam();
  EXPECT_EQ(SwapPath(c.endpoint, c.oldPath, c.newPath), c.want);
}

// Only the tail of the path is replaced: /agents/box/mcp/sse loses /mcp/sse and gains /mcp, which
// leaves /agents/box/mcp. An empty want means the swap is refused, which also covers a swap that
// would leave no path at all.
INSTANTIATE_TEST_SUITE_P(
    Table, SwapPathTest,
    testing::Values(
        SwapCase{"legacy_path", "https://box.example.com:8443/mcp/sse", "/mcp/sse", "/mcp",
                 "https://box.example.com:8443/mcp"},
        SwapCase{"drops_query_and_fragment", "https://box.example.com/mcp/sse?token=x#top", "/mcp/sse",
                 "/mcp", "https://box.example.com/mcp"},
        SwapCase{"prefix_kept", "http://proxy.example.com/agents/box/mcp/sse", "/mcp/sse", "/mcp",
                 "http://proxy.example.com/agents/box/mcp"},
        SwapCase{"no_scheme", "box.example.com:9745/mcp/sse", "/mcp/sse", "/mcp",
                 "http://box.example.com:9745/mcp"},
        SwapCase{"no_scheme_address", "192.0.2.1:9745/mcp/sse", "/mcp/sse", "/mcp",
                 "http://192.0.2.1:9745/mcp"},
        SwapCase{"ipv6_host", "http://[fd00::1]:9745/mcp/sse", "/mcp/sse", "/mcp",
                 "http://[fd00::1]:9745/mcp"},
        SwapCase{"empty_path", "https://box.example.com", "/mcp/sse", "/mcp", "https://box.example.com/mcp"},
        SwapCase{"root_path", "https://box.example.com/", "/mcp/sse", "/mcp", "https://box.example.com/mcp"},
        SwapCase{"other_path", "https://box.example.com/custom", "/mcp/sse", "/mcp", ""},
        SwapCase{"leaves_nothing", "https://box.example.com/mcp/sse", "/mcp/sse", "", ""},
        SwapCase{"no_host", "", "/mcp/sse", "/mcp", ""}),
    [](const auto& info) { return info.param.name; });

// Unlike SwapPath, this check does not read a missing scheme as http, so the second endpoint is
// refused although its text ends in /mcp.
TEST(EndpointPathEndsIn, NeedsAHost) {
  EXPECT_TRUE(EndpointPathEndsIn("https://box.example.com/x/mcp", "/mcp"));
  EXPECT_FALSE(EndpointPathEndsIn("box.example.com/x/mcp", "/mcp"));
  EXPECT_FALSE(EndpointPathEndsIn("https://box.example.com/x/mcp2", "/mcp"));
}

}  // namespace
}  // namespace agent
