#include "mcp/paths.h"

#include <gtest/gtest.h>

namespace mcp {
namespace {

TEST(Paths, DerivedFromTheLegacyPath) {
  struct Case {
    std::string legacy, stream, message;
  };
  for (const Case& c : std::vector<Case>{{"/mcp/sse", "/mcp", "/mcp/message"},
                                         {"/agent/sse", "/agent", "/agent/message"},
                                         {"/sse", "/mcp", "/message"},
                                         {"/events", "/mcp", "/events/message"},
                                         {"/a/b/sse", "/a/b", "/a/b/message"}}) {
    EXPECT_EQ(StreamPathOf(c.legacy), c.stream) << c.legacy;
    EXPECT_EQ(MessagePathOf(c.legacy), c.message) << c.legacy;
  }
}

struct PathCase {
  std::string name;
  std::string stream, path;
  std::string want;  // "" for valid
};

class PathSet : public testing::TestWithParam<PathCase> {};

TEST_P(PathSet, Validation) {
  const auto& c = GetParam();
  auto err = ValidatePathSet(c.stream, c.path);
  EXPECT_EQ(err.Text(), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, PathSet,
    testing::Values(
        PathCase{"defaults", "/mcp", "/mcp/sse", ""},
        PathCase{"emptyStream", "", "/mcp/sse", ""},
        PathCase{"streamIsMessage", "/mcp/message", "/mcp/sse",
                 R"(mcp: streamPath "/mcp/message" collides with the legacy message endpoint)"},
        PathCase{"streamIsHealth", "/healthz", "/mcp/sse", R"(mcp: streamPath "/healthz" collides with the health endpoint)"},
        PathCase{"pathIsHealth", "/mcp", "/healthz", R"(mcp: path "/healthz" collides with the health endpoint)"},
        PathCase{"trailingSlash", "/mcp/", "/mcp/sse",
                 R"(mcp: streamPath "/mcp/" must not end in / (it would match every subpath))"},
        PathCase{"doubleSlash", "/a//b", "/mcp/sse", R"(mcp: streamPath "/a//b" is not a clean path (e.g. contains // or .))"},
        PathCase{"dotElement", "/mcp", "/a/./b", R"(mcp: path "/a/./b" is not a clean path (e.g. contains // or .))"},
        PathCase{"braces", "/mcp/{x}", "/mcp/sse", R"(mcp: streamPath "/mcp/{x}" must not contain wildcard braces)"},
        PathCase{"relative", "mcp", "/mcp/sse", R"(mcp: streamPath "mcp" must begin with /)"},
        PathCase{"blank", "/m cp", "/mcp/sse", R"(mcp: streamPath "/m cp" must not contain whitespace)"},
        PathCase{"root", "/mcp", "/", R"(mcp: path must not be "/")"},
        PathCase{"dotDot", "/mcp", "/x/..", R"(mcp: path "/x/.." is not a clean path (e.g. contains // or .))"},
        PathCase{"streamEqualsPath", "/mcp/sse", "/mcp/sse", ""}),
    [](const auto& info) { return info.param.name; });

struct AddrCase {
  std::string name;
  std::string addr, cert, key;
  std::string want;  // "" allowed; otherwise the first line of the refusal
};

class Unprotected : public testing::TestWithParam<AddrCase> {};

TEST_P(Unprotected, Refusal) {
  const auto& c = GetParam();
  std::string got = RequireTLSOffLoopback(c.addr, c.cert, c.key).Text();
  EXPECT_EQ(got.substr(0, got.find('\n')), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, Unprotected,
    testing::Values(AddrCase{"loopback4", "127.0.0.1:9745", "", "", ""},
                    AddrCase{"loopbackOther", "127.0.0.2:9745", "", "", ""},
                    AddrCase{"localhost", "localhost:9745", "", "", ""},
                    AddrCase{"v6loopback", "[::1]:9745", "", "", ""},
                    AddrCase{"dotLocalhost", "agent.localhost:1", "", "", ""},
                    AddrCase{"unspecified", "0.0.0.0:9745", "", "", "mcp: refusing to listen on 0.0.0.0:9745 without TLS."},
                    AddrCase{"emptyHost", ":9745", "", "", "mcp: refusing to listen on :9745 without TLS."},
                    AddrCase{"routable", "192.0.2.7:9745", "", "", "mcp: refusing to listen on 192.0.2.7:9745 without TLS."},
                    AddrCase{"onlyCert", "192.0.2.7:9745", "c.pem", "",
                             "mcp: listening on 192.0.2.7:9745 needs BOTH a certificate and a key; only one was given"},
                    AddrCase{"both", "0.0.0.0:9745", "c.pem", "k.pem", ""},
                    AddrCase{"noPort", "127.0.0.1", "", "",
                             R"(mcp: cannot parse listen address "127.0.0.1": address 127.0.0.1: missing port in address)"}),
    [](const auto& info) { return info.param.name; });

TEST(Paths, RefusalIsSixLines) {
  std::string got = RequireTLSOffLoopback("0.0.0.0:1", "", "").Text();
  EXPECT_EQ(got,
            "mcp: refusing to listen on 0.0.0.0:1 without TLS.\n"
            "  This address is reachable from the network, and authentication is a bearer\n"
            "  token sent in a header -- without TLS every request puts that credential on\n"
            "  the wire in cleartext, and these agents can act on the host.\n"
            "  Either bind a loopback address (127.0.0.1:PORT), or set the certificate and\n"
            "  key so the listener is HTTPS. There is deliberately no option to do neither.");
}

}  // namespace
}  // namespace mcp
