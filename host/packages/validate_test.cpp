/*
 * Runs Validate over a table of path lists and compares the full error text, so a changed wording
 * fails as surely as a changed rule. An accepted list is expected to give the empty text. Two
 * further tests pin how release shortens a version string and the value of kMaxArgumentBytes.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/packages/owner.h"

namespace pkgowner {
namespace {

struct Case {
  std::string name;
  std::vector<std::string> paths;
  std::string want;  // empty: accepted
};

class ValidateTest : public testing::TestWithParam<Case> {};

// An absent error has the empty text, so one comparison covers both acceptance and the exact
// refusal.
TEST_P(ValidateTest, FirstFailureOrNothing) {
  base::Error err = Validate(GetParam().paths);
  EXPECT_EQ(err.Text(), GetParam().want);
}

std::vector<std::string> many(size_t n) { return std::vector<std::string>(n, "/usr/local/bin/x"); }
// n counts the leading slash: longPath(1025) is "/" and 1024 letters. It must be at least 1,
// because n - 1 would wrap around for 0.
std::string longPath(size_t n) { return "/" + std::string(n - 1, 'a'); }

INSTANTIATE_TEST_SUITE_P(
    Paths, ValidateTest,
    testing::Values(
        Case{"empty_list", {}, "paths: name at least one file"},
        Case{"sixty_five", many(65), "paths: at most 64 per call, got 65; ask in batches of 64"},
        Case{"sixty_four", many(64), ""}, Case{"duplicates", {"/etc/rc", "/etc/rc"}, ""},
        Case{"root", {"/"}, ""}, Case{"empty_path", {""}, "paths: an empty path names no file; remove it"},
        Case{"too_long",
             {longPath(1025)},
             "paths: 1025 bytes is longer than any recorded path; give a path of at most 1024 bytes"},
        Case{"longest", {longPath(1024)}, ""},
        Case{"nul", {std::string("/usr/\0x", 7)}, "paths: a path cannot contain NUL; remove it"},
        Case{"relative", {"usr/bin"}, R"(paths: "usr/bin" is not absolute; give the full path from /)"},
        Case{"relative_pattern", {"usr/*"}, R"(paths: "usr/*" is not absolute; give the full path from /)"},
        Case{"double_slash", {"/usr//bin"}, R"(paths: "/usr//bin" is not clean; use "/usr/bin")"},
        Case{"dot", {"/usr/./bin"}, R"(paths: "/usr/./bin" is not clean; use "/usr/bin")"},
        Case{"dot_dot", {"/usr/local/../bin"}, R"(paths: "/usr/local/../bin" is not clean; use "/usr/bin")"},
        Case{"dot_dot_at_root", {"/../etc"}, R"(paths: "/../etc" is not clean; use "/etc")"},
        Case{"trailing_slash", {"/usr/bin/"}, R"(paths: "/usr/bin/" is not clean; use "/usr/bin")"},
        Case{"star", {"/usr/bin/*"}, R"(paths: "/usr/bin/*" is a pattern; name files)"},
        Case{"question", {"/usr/bin/l?"}, R"(paths: "/usr/bin/l?" is a pattern; name files)"},
        Case{"bracket", {"/usr/bin/[ab]"}, R"(paths: "/usr/bin/[ab]" is a pattern; name files)"},
        Case{"second_bad",
             {"/usr/bin/ls", "bin/ls"},
             R"(paths: "bin/ls" is not absolute; give the full path from /)"},
        Case{"control_quoted", {"rel\n"}, R"(paths: "rel\n" is not absolute; give the full path from /)"}),
    [](const auto& info) { return info.param.name; });

// At most the first two dotted parts remain: "2.8.4_1" gives "2.8" and "2.10.0" gives "2.10",
// while "2" and "" come back unchanged.
TEST(Release, MajorMinorOnly) {
  struct {
    std::string in, want;
  } cases[] = {{"2.8.4", "2.8"}, {"2.8.4_1", "2.8"}, {"2.10.0", "2.10"}, {"2.8", "2.8"},
               {"2", "2"},       {"", ""},           {"1.2.3.4", "1.2"}};
  for (const auto& c : cases) EXPECT_EQ(release(c.in), c.want) << c.in;
}

TEST(Limits, ArgumentCapFitsTheLargestRequest) { EXPECT_EQ(kMaxArgumentBytes, 393536u); }

}  // namespace
}  // namespace pkgowner
