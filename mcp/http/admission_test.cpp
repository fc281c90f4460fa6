/*
 * Tests admission at two levels: the origin rule and the token extraction as plain functions, then
 * the whole admission step through a Server. Origin rules run as a table, one generated test per
 * row. The last test builds a fresh Server for each case, passes it a hand-made request, and reads
 * the outcome from the response's status when refused or from the request's admitted part when let
 * in.
 */
#include "mcp/http/admission.h"

#include <gtest/gtest.h>

#include "auth/auth.h"
#include "mcp/http/server.h"

namespace mcphttp {
namespace {

struct OriginCase {
  // Becomes the suffix of the generated test's name, so it must be unique in the table and hold
  // only letters, digits or underscores.
  std::string name;
  std::string origin;
  std::vector<std::string> allowed;
  bool ok;
};

class Origin : public testing::TestWithParam<OriginCase> {};

TEST_P(Origin, Rule) {
  const auto& c = GetParam();
  EXPECT_EQ(OriginOK(c.origin, c.allowed), c.ok) << c.origin;
}

// With an empty list, a row passes only by having no origin or a loopback host. The port must
// parse too: 65535 passes on localhost, while 65536 is refused although the host is the same.
INSTANTIATE_TEST_SUITE_P(
    Admission, Origin,
    testing::Values(
        OriginCase{"none", "", {}, true}, OriginCase{"localhostAnyPort", "http://localhost:5173", {}, true},
        OriginCase{"localhostUpper", "HTTPS://LocalHost", {}, true},
        OriginCase{"loopback4", "http://127.0.0.1:8080", {}, true},
        OriginCase{"loopback6", "http://[::1]:3000", {}, true},
        OriginCase{"otherScheme", "app://localhost", {}, true},
        OriginCase{"userinfo", "http://u@localhost", {}, true},
        OriginCase{"remote", "https://evil.example", {}, false},
        OriginCase{"loopbackOther", "http://127.0.0.2", {}, false},
        OriginCase{"nullOrigin", "null", {}, false}, OriginCase{"noScheme", "localhost:3000", {}, false},
        OriginCase{"badPort", "http://localhost:abc", {}, false},
        OriginCase{"emptyPort", "http://localhost:", {}, true},
        OriginCase{"highestPort", "http://localhost:65535", {}, true},
        OriginCase{"portPast16Bits", "http://localhost:65536", {}, false},
        OriginCase{"v6PortPast16Bits", "http://[::1]:70000", {}, false},
        OriginCase{"signedPort", "http://localhost:+80", {}, false},
        OriginCase{"unclosedBracket", "http://[::1", {}, false},
        OriginCase{"encodedLetter", "http://local%68ost", {}, false},
        OriginCase{"controlChar", "http://localhost\x01", {}, false},
        OriginCase{"listedIgnoringCase", "https://Console.Example", {"https://console.example"}, true},
        OriginCase{"star", "https://anything.example", {"*"}, true},
        OriginCase{"notListed", "https://b.example", {"https://a.example"}, false}),
    [](const auto& info) { return info.param.name; });

TEST(Admission, BearerForms) {
  for (const char* h : {"Bearer  tok ", "bearer tok", "BEARER tok", "tok", "  tok  "}) {
    EXPECT_EQ(BearerFromAuthorization(h), "tok") << h;
  }
  // A scheme word with no token after it counts as a bare token, and another scheme's value comes
  // back whole.
  EXPECT_EQ(BearerFromAuthorization("Bearer"), "Bearer");
  EXPECT_EQ(BearerFromAuthorization("Basic abc"), "Basic abc");
  EXPECT_EQ(BearerFromAuthorization(""), "");
}

// Each admitted call is recorded by the fingerprint of the token it
// presented, whether the shared token or a named agent's admitted it.
TEST(Admission, CallersCarryTheirOwnTokensFingerprint) {
  auto shared = auth::NewValidatorFromString("shared-token");
  ASSERT_TRUE(shared);
  Admission alone;
  alone.validator = *shared;
  // Copied after the validator is set, so both setups accept the same shared token and differ only
  // in the agent lookup.
  Admission named = alone;
  named.identifyAgent = [](std::string_view token) -> std::pair<std::string, bool> {
    // The padding is deliberate: the case below expects "certd", so the name must be trimmed on
    // its way to the request.
    if (token == "agent-token") return {" certd ", true};
    return {"", false};
  };
  named.acceptSharedToken = true;
  struct Case {
    const Admission* admission;
    std::string header;
    bool admitted;
    std::string agent;
  };
  const Case cases[] = {
      {&alone, "Bearer shared-token", true, ""},     {&alone, "bearer  shared-token ", true, ""},
      {&alone, "Bearer agent-token", false, ""},     {&named, "Bearer shared-token", true, "(shared token)"},
      {&named, "Bearer agent-token", true, "certd"}, {&named, "Bearer other-token", false, ""},
  };
  for (const Case& c : cases) {
    Server server(Settings{}, *c.admission);
    Request r;
    r.method = "POST";
    r.path = "/mcp";
    // Carries a port so that the check on RemoteAddr below shows it is cut off.
    r.remoteAddr = "127.0.0.1:5000";
    r.headers.Add("Authorization", c.header);
    Response w;
    ASSERT_EQ(server.Admit(r, w), c.admitted) << c.header;
    if (!c.admitted) {
      EXPECT_EQ(w.status, 401) << c.header;
      continue;
    }
    // Stops the test before the next lines dereference a null caller.
    ASSERT_TRUE(r.admitted.caller) << c.header;
    // The expected value is computed from the raw header, scheme and spacing included.
    EXPECT_EQ(r.admitted.caller->TokenFP, auth::TokenFingerprint(c.header)) << c.header;
    EXPECT_EQ(r.admitted.caller->RemoteAddr, "127.0.0.1") << c.header;
    EXPECT_EQ(r.admitted.agent, c.agent) << c.header;
  }
}

}  // namespace
}  // namespace mcphttp
