// The kernel watch against FreeBSD's own kqueue: what no portable test can
// show, a file system mounted or unmounted beneath a watched directory.
#include "internal/fsutil/watch.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <unistd.h>
#include <utility>

// clang-format off
#include <sys/param.h>
#include <sys/mount.h>
#include <sys/uio.h>
// clang-format on

#include <gtest/gtest.h>

#include "testsupport/tempdir.h"

namespace fsutil {
namespace {

// A tmpfs mounted on dir for as long as the object lives. FreeBSD has no
// mount namespace of a process's own: every process sees it, so it is
// unmounted before the test's folder goes.
class Tmpfs {
 public:
  explicit Tmpfs(std::string dir) : dir_(std::move(dir)) {
    std::string fstype = "fstype", tmpfs = "tmpfs", fspath = "fspath";
    struct iovec iov[4] = {{fstype.data(), fstype.size() + 1},
                           {tmpfs.data(), tmpfs.size() + 1},
                           {fspath.data(), fspath.size() + 1},
                           {dir_.data(), dir_.size() + 1}};
    if (::nmount(iov, 4, 0) != 0) err_ = std::strerror(errno);
  }
  ~Tmpfs() { Unmount(); }
  const std::string& err() const { return err_; }
  bool Unmount() {
    if (!err_.empty() || unmounted_) return true;
    unmounted_ = ::unmount(dir_.c_str(), 0) == 0;
    return unmounted_;
  }

 private:
  std::string dir_;
  std::string err_;
  bool unmounted_ = false;
};

// A mount beneath a watched directory touches nothing in it, yet puts other
// files under its names: the watch hears of it, and a watch begun while it
// stands hears of its unmount.
TEST(FreeBSDWatch, HearsOfAMountAndAnUnmount) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  testsupport::TempDir t;
  t.Write("d/m/f", "under");
  auto before = Watch::Open();
  ASSERT_TRUE(before.ok()) << before.error().Text();
  ASSERT_TRUE((*before)->AddPath(t.Sub("d")).ok());
  ASSERT_FALSE((*before)->Changed());

  Tmpfs disk(t.Sub("d/m"));
  if (!disk.err().empty()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.err();
  EXPECT_TRUE((*before)->Changed()) << "the mount went unheard";

  auto during = Watch::Open();
  ASSERT_TRUE(during.ok()) << during.error().Text();
  ASSERT_TRUE((*during)->AddPath(t.Sub("d")).ok());
  ASSERT_FALSE((*during)->Changed());
  ASSERT_TRUE(disk.Unmount()) << std::strerror(errno);
  EXPECT_TRUE((*during)->Changed()) << "the unmount went unheard";
}

}  // namespace
}  // namespace fsutil
