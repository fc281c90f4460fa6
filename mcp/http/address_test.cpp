/*
 * Runs the listen address rule over a table of addresses and TLS files, then checks the full text
 * of its longest refusal. The table compares only first lines, so the second test is what holds
 * the remaining lines in place.
 */
#include "mcp/http/address.h"

#include <gtest/gtest.h>

namespace mcphttp {
namespace {

struct AddrCase {
  std::string name;
  std::string addr, cert, key;
  std::string want;  // "" allowed; otherwise the first line of the refusal
};

class Unprotected : public testing::TestWithParam<AddrCase> {};

TEST_P(Unprotected, Refusal) {
  const auto& c = GetParam();
  // An allowed address gives an error with empty text. When there is no newline, find returns npos
  // and substr keeps the whole text.
  std::string got = RequireTLSOffLoopback(c.addr, c.cert, c.key).Text();
  EXPECT_EQ(got.substr(0, got.find('\n')), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Address, Unprotected,
    testing::Values(
        AddrCase{"loopback4", "127.0.0.1:9745", "", "", ""},
        AddrCase{"loopbackOther", "127.0.0.2:9745", "", "", ""},
        AddrCase{"localhost", "localhost:9745", "", "", ""}, AddrCase{"v6loopback", "[::1]:9745", "", "", ""},
        AddrCase{"dotLocalhost", "agent.localhost:1", "", "", ""},
        AddrCase{"unspecified", "0.0.0.0:9745", "", "",
                 "mcp: refusing to listen on 0.0.0.0:9745 without TLS."},
        AddrCase{"emptyHost", ":9745", "", "", "mcp: refusing to listen on :9745 without TLS."},
        AddrCase{"routable", "192.0.2.7:9745", "", "",
                 "mcp: refusing to listen on 192.0.2.7:9745 without TLS."},
        AddrCase{"onlyCert", "192.0.2.7:9745", "c.pem", "",
                 "mcp: listening on 192.0.2.7:9745 needs BOTH a certificate and a key; only one was given"},
        AddrCase{"both", "0.0.0.0:9745", "c.pem", "k.pem", ""},
        AddrCase{
            "noPort", "127.0.0.1", "", "",
            R"(mcp: cannot parse listen address "127.0.0.1": address 127.0.0.1: missing port in address)"}),
    [](const auto& info) { return info.param.name; });

TEST(Address, RefusalIsSixLines) {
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
}  // namespace mcphttp
