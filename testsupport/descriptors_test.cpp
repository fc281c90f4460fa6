/*
 * Opens files, pipes, sockets and devices in the test process itself and checks that the
 * descriptor walk reports exactly those, in order and with the right kind. Other descriptors may
 * be open already, so the tests look for their own entries or compare counts before and after a
 * close.
 */
#include "testsupport/descriptors.h"

#include <algorithm>
#include <fcntl.h>
#include <unistd.h>

#include <sys/socket.h>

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
  // Takes the lowest free number from 200 up, leaving a long gap of closed numbers that the walk
  // must cross.
  fsutil::Fd high(::fcntl(direct.get(), F_DUPFD_CLOEXEC, 200));
  ASSERT_TRUE(direct && viaLink && other && high);
  // Open returns the lowest free number, so direct comes before viaLink, and high is at least 200;
  // the expected order rests on this.
  EXPECT_EQ(DescriptorsOn(dir.Sub("f")), (std::vector<int>{direct.get(), viaLink.get(), high.get()}));
  EXPECT_EQ(DescriptorsOn(dir.Sub("other")), std::vector<int>{other.get()});

  viaLink.reset();
  EXPECT_EQ(DescriptorsOn(dir.Sub("f")), (std::vector<int>{direct.get(), high.get()}));
  EXPECT_TRUE(DescriptorsOn(dir.Sub("absent")).empty());
}

// Each one is told with its kind, and none is left out.
TEST(Descriptors, AreDescribedEachWithItsKind) {
  TempDir dir;
  dir.Write("f", "x");
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  fsutil::Fd readEnd(ends[0]), writeEnd(ends[1]);
  fsutil::Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  fsutil::Fd file(::open(dir.Sub("f").c_str(), O_RDONLY | O_CLOEXEC));
  fsutil::Fd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  fsutil::Fd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(sock && file && folder && null);
  const auto described = DescribeDescriptors();
  // The count must be exactly one, so a missing entry, a wrong kind and a duplicate each fail.
  auto told = [&](const fsutil::Fd& fd, const std::string& kind) {
    return std::count(described.begin(), described.end(), std::to_string(fd.get()) + " " + kind) == 1;
  };
  EXPECT_TRUE(told(readEnd, "pipe"));
  EXPECT_TRUE(told(writeEnd, "pipe"));
  EXPECT_TRUE(told(sock, "socket"));
  EXPECT_TRUE(told(file, "file"));
  EXPECT_TRUE(told(folder, "directory"));
  EXPECT_TRUE(told(null, "device"));
  const auto held = HeldDescriptors();
  // Nothing is opened or closed between the two walks, so they must agree entry by entry; equal
  // sizes also keep the indexing below in range.
  ASSERT_EQ(held.size(), described.size());
  for (size_t i = 0; i < held.size(); ++i) EXPECT_TRUE(described[i].starts_with(std::to_string(held[i]) + " "));
  const int before = static_cast<int>(described.size());
  file.reset();
  EXPECT_EQ(static_cast<int>(DescribeDescriptors().size()), before - 1);
}

}  // namespace
}  // namespace testsupport
