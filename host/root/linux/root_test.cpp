/*
 * Checks which values of the environment variable SystemRoot() takes as the Linux host root, and
 * the exact error for each kind it refuses. The variable is set through a scoped helper around
 * each call.
 */
#include "host/root/system.h"

#include <gtest/gtest.h>

#include "host/root/root.h"
#include "testsupport/tempdir.h"

namespace hostroot {
namespace {

// The root the agent takes on Linux: the directory QUORVANE_HOST_ROOT
// names, marked, and never the machine's own.
TEST(SystemRoot, TheMarkedDirectoryOfTheEnvironment) {
  testsupport::TempDir marked;
  marked.Write(".quorvane-host-root", "");
  // The added "/." must disappear from the result, which shows that the resolved path is returned
  // and not the variable's text.
  testsupport::ScopedEnv env("QUORVANE_HOST_ROOT", marked.path() + "/.");
  auto root = SystemRoot();
  ASSERT_TRUE(root.ok()) << root.error().Text();
  EXPECT_EQ(*root, marked.path());
}

// The cases stop at different checks: unset, equal to /, existing without a marker, and a path
// that cannot be resolved, whose text ends with the system's own reason.
TEST(SystemRoot, RefusedRoots) {
  testsupport::TempDir unmarked;
  struct Case {
    std::optional<std::string> env;
    std::string want;
  };
  const Case cases[] = {
      {std::nullopt,
       "this machine has no FreeBSD host root: set QUORVANE_HOST_ROOT to a directory that holds "
       ".quorvane-host-root to give this Linux machine a FreeBSD layout"},
      {"/",
       "this machine has no FreeBSD host root: QUORVANE_HOST_ROOT must not be /; the machine's own files are "
       "not a FreeBSD layout to manage"},
      {unmarked.path(), "this machine has no FreeBSD host root: QUORVANE_HOST_ROOT \"" + unmarked.path() +
                            "\" holds no .quorvane-host-root marker"},
      {unmarked.path() + "/missing", "this machine has no FreeBSD host root: QUORVANE_HOST_ROOT \"" +
                                         unmarked.path() + "/missing\": no such file or directory"},
  };
  for (const auto& c : cases) {
    testsupport::ScopedEnv env("QUORVANE_HOST_ROOT", c.env);
    auto root = SystemRoot();
    ASSERT_FALSE(root.ok());
    EXPECT_EQ(root.error().Text(), c.want);
    // Matching the full text is not enough, as callers can test for the sentinel.
    EXPECT_TRUE(root.error().Is(ErrNoHostRoot));
  }
}

}  // namespace
}  // namespace hostroot
