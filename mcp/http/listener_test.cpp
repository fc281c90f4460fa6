#include "mcp/http/listener.h"

#include <string>

#include <gtest/gtest.h>

namespace mcphttp {
namespace {

// A listen address's port: a number, or a name the lookup of services
// answers for; a sign, a blank or nothing is neither, though the lookup of
// services would read "+53" and " 53" as 53.
struct PortCase {
  std::string name;
  std::string addr;
  std::string want;  // empty: bound; otherwise a part of the refusal
};

class ListenPort : public testing::TestWithParam<PortCase> {};

TEST_P(ListenPort, IsANumberOrAName) {
  const PortCase& c = GetParam();
  auto l = Listener::Listen(nullptr, c.addr);
  if (c.want.empty()) {
    ASSERT_TRUE(l.ok()) << l.error().Text();
    EXPECT_NE((*l)->LocalAddr(), "");
    EXPECT_FALSE((*l)->Close());
    return;
  }
  ASSERT_FALSE(l.ok()) << c.addr << " was bound at " << (*l)->LocalAddr();
  EXPECT_NE(l.error().Text().find(c.want), std::string::npos) << l.error().Text();
}

const std::string kRemedy =
    "; a port is a number from 0 to 65535 (0 for any free port) or the name of a service the system knows "
    "(letters, digits and dashes)";

INSTANTIATE_TEST_SUITE_P(
    Table, ListenPort,
    testing::Values(
        PortCase{"number", "127.0.0.1:0", ""},
        PortCase{"number_with_leading_zeros", "127.0.0.1:00000", ""},
        // Looked up as a service: the lookup, not the form, refuses it.
        PortCase{"name", "127.0.0.1:no-such-service9",
                 R"(listen tcp 127.0.0.1:no-such-service9: unknown port "no-such-service9")" + kRemedy},
        PortCase{"plus_sign", "127.0.0.1:+53", R"(listen tcp 127.0.0.1:+53: invalid port "+53")" + kRemedy},
        PortCase{"minus_sign", "127.0.0.1:-53", R"(listen tcp 127.0.0.1:-53: invalid port "-53")" + kRemedy},
        PortCase{"leading_blank", "127.0.0.1: 53", R"(listen tcp 127.0.0.1: 53: invalid port " 53")" + kRemedy},
        PortCase{"blank_after_brackets", "[::1]: 53", R"(listen tcp [::1]: 53: invalid port " 53")" + kRemedy},
        PortCase{"trailing_blank", "127.0.0.1:53 ", R"(invalid port "53 ")"},
        PortCase{"empty", "127.0.0.1:", R"(listen tcp 127.0.0.1:: invalid port "")" + kRemedy},
        PortCase{"out_of_range", "127.0.0.1:65536", R"(invalid port "65536")"},
        PortCase{"name_with_a_dot", "127.0.0.1:http.x", R"(invalid port "http.x")"}),
    [](const auto& info) { return info.param.name; });

TEST(ServiceName, LettersDigitsAndDashesWithALetter) {
  for (const char* name : {"http", "http-alt", "x11", "HTTPS", "a"}) EXPECT_TRUE(IsServiceName(name)) << name;
  for (const char* name : {"", "53", "-", "+53", " 53", "http ", "http_alt", "h\xc3\xa9"}) {
    EXPECT_FALSE(IsServiceName(name)) << name;
  }
}

}  // namespace
}  // namespace mcphttp
