#include "internal/fsutil/nofollow.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "internal/fsutil/fd.h"
#include "testsupport/tempdir.h"

namespace fsutil {
namespace {

struct Case {
  std::string name;
  int err;
  bool link;
};

// The words each system gives, and the errors of an open that are no link.
TEST(RefusedAsLink, ReadsEachSystemsWordForALink) {
  const std::vector<Case> cases = {
      {"ELOOP_posix_and_linux", ELOOP, true},
      {"EMLINK_freebsd", EMLINK, true},
      {"ENOTDIR", ENOTDIR, false},
      {"ENOENT", ENOENT, false},
      {"EACCES", EACCES, false},
      {"none", 0, false},
  };
  for (const auto& c : cases) EXPECT_EQ(RefusedAsLink(c.err), c.link) << c.name;
}

// What this machine's kernel says for a link opened with O_NOFOLLOW is read
// as a link, whatever the link leads to; a missing name and a file where a
// directory is asked for are not. (With O_DIRECTORY too, Linux says ENOTDIR
// for a link, which a caller asking for a directory refuses as well.)
TEST(RefusedAsLink, ThisKernelsRefusalOfALinkIsOne) {
  testsupport::TempDir t;
  t.Write("file", "x");
  t.Mkdir("dir");
  ASSERT_EQ(::symlink(t.Sub("file").c_str(), t.Sub("to-file").c_str()), 0);
  ASSERT_EQ(::symlink(t.Sub("dir").c_str(), t.Sub("to-dir").c_str()), 0);
  struct Open {
    std::string name;
    std::string path;
    int flags;
    bool link;
  };
  const std::vector<Open> opens = {
      {"link_to_a_file", "to-file", O_RDONLY | O_NOFOLLOW, true},
      {"link_to_a_directory", "to-dir", O_RDONLY | O_NOFOLLOW, true},
      {"missing", "missing", O_RDONLY | O_NOFOLLOW, false},
      {"a_file_for_a_directory", "file", O_RDONLY | O_DIRECTORY | O_NOFOLLOW, false},
  };
  for (const auto& o : opens) {
    Fd fd(::open(t.Sub(o.path).c_str(), o.flags | O_CLOEXEC));
    const int err = errno;
    ASSERT_FALSE(fd) << o.name;
    EXPECT_EQ(RefusedAsLink(err), o.link) << o.name << ": errno " << err;
  }
}

}  // namespace
}  // namespace fsutil
