#include "mcp/http/admission.h"

#include <gtest/gtest.h>

namespace mcphttp {
namespace {

struct OriginCase {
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
  EXPECT_EQ(BearerFromAuthorization("Bearer"), "Bearer");
  EXPECT_EQ(BearerFromAuthorization("Basic abc"), "Basic abc");
  EXPECT_EQ(BearerFromAuthorization(""), "");
}

}  // namespace
}  // namespace mcphttp
