/*
 * Opens names below a temporary directory, through links that stay inside it and links that leave
 * it, and checks either the contents read or the exact error.
 */
#include "internal/fsutil/beneath.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/fsutil/files.h"
#include "testsupport/tempdir.h"

namespace fsutil {
namespace {

struct Case {
  std::string name;
  std::string open;  // the name opened below dir/
  std::string want;  // the file's contents, or the error text
  bool escapes = false;
};

class Beneath : public testing::TestWithParam<Case> {};

// A link's relative target starts from the directory holding the link, so sub/up, pointing to
// ../file, ends at dir/file and is allowed. The absolute link names that same file and is still
// refused.
TEST_P(Beneath, FollowsLinksOnlyInside) {
  const Case& c = GetParam();
  testsupport::TempDir tmp;
  tmp.Write("outside", "secret");
  tmp.Write("dir/file", "inside");
  tmp.Mkdir("dir/sub");
  ASSERT_EQ(::symlink("file", tmp.Sub("dir/rel").c_str()), 0);
  ASSERT_EQ(::symlink("../file", tmp.Sub("dir/sub/up").c_str()), 0);
  ASSERT_EQ(::symlink("../outside", tmp.Sub("dir/out").c_str()), 0);
  ASSERT_EQ(::symlink(tmp.Sub("dir/file").c_str(), tmp.Sub("dir/abs").c_str()), 0);
  auto dir = Open(tmp.Sub("dir"), O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(dir.ok());

  auto fd = OpenBeneath(dir->get(), c.open, O_RDONLY);
  // want holds contents or error text, so a row that opens when it should fail shows up as a
  // mismatch below.
  if (!fd.ok()) {
    EXPECT_EQ(fd.error().Text(), c.want);
    EXPECT_EQ(fd.error().Is(ErrEscapes), c.escapes);
    return;
  }
  char buf[16];
  ssize_t n = ::read(fd->get(), buf, sizeof buf);
  ASSERT_GE(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), c.want);
  // The flags passed above leave out O_CLOEXEC, so finding it here shows that OpenBeneath added
  // it.
  EXPECT_TRUE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC);
}

// The missing row leaves escapes false: an ordinary failure must not match ErrEscapes.
INSTANTIATE_TEST_SUITE_P(
    Links, Beneath,
    testing::Values(Case{"plain", "file", "inside"}, Case{"link_inside", "rel", "inside"},
                    Case{"dotdot_inside", "sub/up", "inside"},
                    Case{"link_out", "out", "open out: path escapes from its directory", true},
                    Case{"absolute_link", "abs", "open abs: path escapes from its directory", true},
                    Case{"dotdot_out", "../outside", "open ../outside: path escapes from its directory",
                         true},
                    Case{"missing", "none", "open none: no such file or directory"}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
}  // namespace fsutil
