#include "testsupport/programs.h"

#include <gtest/gtest.h>

#include "testsupport/tempdir.h"

namespace testsupport {
namespace {

// FindProgram over a list of the test's own, with PATH holding one
// directory of the test's own, as Debian's packages place programs (Linux)
// or as FreeBSD's do, with two directories of the test's own for its
// program places.
struct Case {
  std::string name;
  std::string lookup;
  std::string wantPath;  // relative to the temporary directory; "" for an error
  std::string wantError;
  bool freebsd = false;
};

class FindProgramTest : public ::testing::TestWithParam<Case> {};

TEST_P(FindProgramTest, ResolvesOrNamesThePackage) {
  const Case& c = GetParam();
  TempDir tmp;
  tmp.Write("bin/qv-here", "#!/bin/sh\n", 0755);
  tmp.Write("bin/qv-plain-file", "data\n", 0644);
  tmp.Write("programs.txt", "# a comment naming qv-here\n\n" + tmp.Sub("bin/qv-here") +
                                "  qv-abs-pkg\n"
                                "qv-here-bare qv-bare-pkg\n"
                                "/nonexistent/qv-gone  qv-gone-pkg\n"
                                "qv-not-on-path qv-path-pkg\n" +
                                tmp.Sub("bin/qv-plain-file") + " qv-file-pkg\n"
                                "/nonexistent/qv-ported qv-ported-pkg\n");
  tmp.Write("bin/qv-here-bare", "#!/bin/sh\n", 0755);
  tmp.Write("local/bin/qv-here", "#!/bin/sh\n", 0755);
  tmp.Write("local/bin/qv-plain-file", "data\n", 0644);
  tmp.Write("usr/bin/qv-ported", "#!/bin/sh\n", 0755);
  tmp.Write("usr/bin/qv-not-on-path", "#!/bin/sh\n", 0755);
  tmp.Write("usr/bin/qv-plain-file", "#!/bin/sh\n", 0755);
  ScopedEnv path("PATH", "/nonexistent-dir::" + tmp.Sub("bin"));
  const Platform platform = c.freebsd ? Platform{.name = "FreeBSD",
                                                 .agentOwnsMachine = true,
                                                 .programPlaces = {tmp.Sub("local/bin"), tmp.Sub("usr/bin")}}
                                      : Platform{.name = "Linux"};

  std::string err = c.wantError;
  for (auto pos = err.find("%t"); pos != std::string::npos; pos = err.find("%t"))
    err.replace(pos, 2, tmp.path());
  auto got = FindProgram(c.lookup, tmp.Sub("programs.txt"), platform);
  if (c.wantPath.empty()) {
    ASSERT_FALSE(got.ok()) << *got;
    EXPECT_EQ(got.error().Text(), err);
    // Only a missing program may skip a test; a list without its line is
    // the test's own fault everywhere.
    EXPECT_EQ(got.error().Is(ErrProgramMissing), c.wantError.find(" is missing") != std::string::npos);
  } else {
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(*got, tmp.Sub(c.wantPath));
  }
}

constexpr const char* kTail = " (scripts/install-deps installs every package the tests need)";

INSTANTIATE_TEST_SUITE_P(
    Lists, FindProgramTest,
    ::testing::Values(
        Case{"AbsolutePresent", "qv-here", "bin/qv-here", ""},
        Case{"BareOnPath", "qv-here-bare", "bin/qv-here-bare", ""},
        Case{"AbsoluteMissing", "qv-gone", "",
             std::string("/nonexistent/qv-gone is missing: install the Debian package qv-gone-pkg") + kTail},
        Case{"BareMissing", "qv-not-on-path", "",
             std::string("qv-not-on-path is missing: install the Debian package qv-path-pkg") + kTail},
        Case{"NotRunnable", "qv-plain-file", "",
             std::string("%t/bin/qv-plain-file is missing: install the Debian package qv-file-pkg") + kTail},
        // Debian's packages are this system's: a program elsewhere is not
        // looked for.
        Case{"OnlyItsDebianPath", "qv-ported", "",
             std::string("/nonexistent/qv-ported is missing: install the Debian package qv-ported-pkg") + kTail},
        // FreeBSD: the Debian path first, then the places in their order.
        Case{"PlacedDebianPathFirst", "qv-here", "bin/qv-here", "", true},
        Case{"PlacedInALaterPlace", "qv-ported", "usr/bin/qv-ported", "", true},
        Case{"PlacedBareName", "qv-not-on-path", "usr/bin/qv-not-on-path", "", true},
        Case{"PlacedPastAFileThatCannotRun", "qv-plain-file", "usr/bin/qv-plain-file", "", true},
        Case{"PlacedNowhere", "qv-gone", "",
             "/nonexistent/qv-gone is missing, and no qv-gone is in %t/local/bin or %t/usr/bin: install the "
             "FreeBSD package that provides it (a test that needs it skips until then)",
             true},
        Case{"PlacedUnlisted", "qv-unlisted", "",
             "qv-unlisted is not in %t/programs.txt: add its line (the program and the Debian package that "
             "installs it)",
             true},
        Case{"Unlisted", "qv-unlisted", "",
             "qv-unlisted is not in %t/programs.txt: add its line (the program and the Debian package that "
             "installs it)"},
        // A comment that names a program is no line for it.
        Case{"OnlyInAComment", "a", "",
             "a is not in %t/programs.txt: add its line (the program and the Debian package that installs "
             "it)"}),
    [](const auto& info) { return info.param.name; });

TEST(Program, ResolvesFromTheTreesList) {
  // The tree's own list names openssl, which every test of certificates runs.
  EXPECT_EQ(Program("openssl"), "/usr/bin/openssl");
  EXPECT_FALSE(FindProgram("qv-no-such-program").ok());
}

}  // namespace
}  // namespace testsupport
