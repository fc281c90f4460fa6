/*
 * Pins the route derivation and validation with two tables: one of legacy paths and the routes
 * they give, one of stream and legacy path pairs with the exact error text expected. The second
 * runs as a parameterised suite, so each pair passes or fails as its own test.
 */
#include "mcp/paths.h"

#include <gtest/gtest.h>

namespace mcp {
namespace {

TEST(Paths, DerivedFromTheLegacyPath) {
  struct Case {
    std::string legacy, stream, message;
  };
  // /sse has an empty stem, so its stream route is the default /mcp while its message route is
  // /message; /events lacks the suffix, so /message is added to the whole.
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
  // Becomes part of the test's name, so it must be unique and hold only letters, digits or
  // underscores.
  std::string name;
  std::string stream, path;
  std::string want;  // "" for valid
};

class PathSet : public testing::TestWithParam<PathCase> {};

TEST_P(PathSet, Validation) {
  const auto& c = GetParam();
  auto err = ValidatePathSet(c.stream, c.path);
  // The whole text is compared, so rewording a message in ValidateMuxPath or ValidatePathSet means
  // changing its row here.
  EXPECT_EQ(err.Text(), c.want);
}

// Each refused row pairs the offending path with an ordinary one, so the setting named in the
// message can only come from the first. The last row shows that a stream path equal to the legacy
// path is accepted.
INSTANTIATE_TEST_SUITE_P(
    Paths, PathSet,
    testing::Values(PathCase{"defaults", "/mcp", "/mcp/sse", ""}, PathCase{"emptyStream", "", "/mcp/sse", ""},
                    PathCase{"streamIsMessage", "/mcp/message", "/mcp/sse",
                             R"(mcp: streamPath "/mcp/message" collides with the legacy message endpoint)"},
                    PathCase{"streamIsHealth", "/healthz", "/mcp/sse",
                             R"(mcp: streamPath "/healthz" collides with the health endpoint)"},
                    PathCase{"pathIsHealth", "/mcp", "/healthz",
                             R"(mcp: path "/healthz" collides with the health endpoint)"},
                    PathCase{"trailingSlash", "/mcp/", "/mcp/sse",
                             R"(mcp: streamPath "/mcp/" must not end in / (it would match every subpath))"},
                    PathCase{"doubleSlash", "/a//b", "/mcp/sse",
                             R"(mcp: streamPath "/a//b" is not a clean path (e.g. contains // or .))"},
                    PathCase{"dotElement", "/mcp", "/a/./b",
                             R"(mcp: path "/a/./b" is not a clean path (e.g. contains // or .))"},
                    PathCase{"braces", "/mcp/{x}", "/mcp/sse",
                             R"(mcp: streamPath "/mcp/{x}" must not contain wildcard braces)"},
                    PathCase{"relative", "mcp", "/mcp/sse", R"(mcp: streamPath "mcp" must begin with /)"},
                    PathCase{"blank", "/m cp", "/mcp/sse",
                             R"(mcp: streamPath "/m cp" must not contain whitespace)"},
                    PathCase{"root", "/mcp", "/", R"(mcp: path must not be "/")"},
                    PathCase{"dotDot", "/mcp", "/x/..",
                             R"(mcp: path "/x/.." is not a clean path (e.g. contains // or .))"},
                    PathCase{"streamEqualsPath", "/mcp/sse", "/mcp/sse", ""}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace mcp
