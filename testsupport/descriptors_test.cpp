#include "testsupport/descriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/fsutil/fd.h"
#include "testsupport/tempdir.h"

namespace testsupport {
namespace {

// Every descriptor on the file is found, by whatever name it was opened
// and however high its number, and one closed is no longer.
TEST(Descriptors, AreFoundOnTheFileByAnyNameAndNumber) {
  TempDir dir;
  dir.Write("f", "x");
  ASSERT_EQ(::symlink(dir.Sub("f").c_str(), dir.Sub("link").c_str()), 0);
  dir.Write("other", "y");
  EXPECT_TRUE(DescriptorsOn(dir.Sub("f")).empty());

  fsutil::Fd direct(::open(dir.Sub("f").c_str(), O_RDONLY | O_CLOEXEC));
  fsutil::Fd viaLink(::open(dir.Sub("link").c_str(), O_RDONLY | O_CLOEXEC));
  fsutil::Fd other(::open(dir.Sub("other").c_str(), O_RDONLY | O_CLOEXEC));
  fsutil::Fd high(::fcntl(direct.get(), F_DUPFD_CLOEXEC, 200));
  ASSERT_TRUE(direct && viaLink && other && high);
  EXPECT_EQ(DescriptorsOn(dir.Sub("f")), (std::vector<int>{direct.get(), viaLink.get(), high.get()}));
  EXPECT_EQ(DescriptorsOn(dir.Sub("other")), std::vector<int>{other.get()});

  viaLink.reset();
  EXPECT_EQ(DescriptorsOn(dir.Sub("f")), (std::vector<int>{direct.get(), high.get()}));
  EXPECT_TRUE(DescriptorsOn(dir.Sub("absent")).empty());
}

}  // namespace
}  // namespace testsupport
