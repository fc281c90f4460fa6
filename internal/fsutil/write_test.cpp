#include "internal/fsutil/write.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "internal/fsutil/files.h"
#include "internal/fsutil/testing/flushfault.h"
#include "testsupport/tempdir.h"

namespace fsutil {
namespace {

struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// A settle of the writer's own temporaries run while a write is under way
// in this very process leaves that write's temporary alone: the name
// carries this process as its maker. Once the write is done nothing of it
// is left.
TEST(Writer, ItsTemporaryIsNoLeftoverWhileItWrites) {
  testsupport::TempDir dir;
  const std::string target = dir.Sub("state.json");
  std::vector<std::string> seen;
  AtomicOptions opts;
  opts.before_rename = [&]() -> base::Error {
    seen = testsupport::HiddenNames(dir.path());
    return Settle(dir.path(), {{TempForm()}});
  };
  ASSERT_FALSE(WriteFileAtomic(target, "{}\n", 0600, opts));
  ASSERT_EQ(seen.size(), 1u);
  auto parts = TempForm().Parse(seen[0]);
  ASSERT_TRUE(parts.has_value()) << seen[0];
  EXPECT_EQ(parts->target, "state.json");
  EXPECT_EQ(parts->maker, Self());
  EXPECT_EQ(dir.Read("state.json"), "{}\n");
  EXPECT_TRUE(testsupport::HiddenNames(dir.path()).empty());
}

TEST(Writer, AStepBeforeTheRenameStopsItWithoutTrace) {
  testsupport::TempDir dir;
  dir.Write("f", "old");
  AtomicOptions opts;
  opts.before_rename = [] { return base::Error::New("changed meanwhile"); };
  base::Error err = WriteFileAtomic(dir.Sub("f"), "new", 0644, opts);
  EXPECT_EQ(err.Text(), "changed meanwhile");
  EXPECT_EQ(dir.Read("f"), "old");
  EXPECT_TRUE(testsupport::HiddenNames(dir.path()).empty());
}

// A flush that fails before the rename (the temporary's) leaves the old
// file and no trace, and says nothing was made; one after it (the
// directory's) leaves the new file in place and says so. A fault laid on
// one directory counts only the flushes there, each kind apart.
TEST(Writer, AFailedFlushBeforeTheRenameFailsAndOneAfterItIsMade) {
  testsupport::TempDir dir, other;
  dir.Write("f", "old");
  other.Write("g", "old");
  {
    testing::FileFlushFault fault(2, dir.path());
    EXPECT_FALSE(WriteFileAtomic(other.Sub("g"), "new", 0644));  // another directory: not counted
    EXPECT_FALSE(WriteFileAtomic(dir.Sub("f"), "one", 0644));    // the first here
    base::Error err = WriteFileAtomic(dir.Sub("f"), "two", 0644);
    EXPECT_EQ(err.Errno(), EIO);
    EXPECT_FALSE(err.Is(base::ErrUnflushed)) << err.Text();
    EXPECT_TRUE(err.Text().starts_with("sync " + dir.path() + "/.f.tmp-")) << err.Text();
    EXPECT_EQ(dir.Read("f"), "one");
    EXPECT_TRUE(testsupport::HiddenNames(dir.path()).empty());
    EXPECT_EQ(testing::FailFileFlush(2, dir.path()), 2);
  }
  {
    testing::DirFlushFault fault(1, dir.path());
    base::Error err = WriteFileAtomic(dir.Sub("f"), "three", 0644);
    EXPECT_TRUE(err.Is(base::ErrUnflushed)) << err.Text();
    EXPECT_EQ(err.Text(), "the change was made, but the directory " + dir.path() +
                              " could not be flushed to disk: input/output error; it may not survive a crash");
    EXPECT_EQ(dir.Read("f"), "three");
  }
  EXPECT_FALSE(WriteFileAtomic(dir.Sub("f"), "four", 0644));
}

TEST(Writer, KeepsTheOwnerItIsGiven) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root gives a file away";
  testsupport::TempDir dir;
  dir.Write("f", "old", 0640);
  ASSERT_EQ(::chown(dir.Sub("f").c_str(), 4321, 8765), 0);
  const struct stat old = statOf(dir.Sub("f"));
  AtomicOptions opts;
  opts.owner = std::pair{old.st_uid, old.st_gid};
  ASSERT_FALSE(WriteFileAtomic(dir.Sub("f"), "new", old.st_mode & 07777, opts));
  const struct stat now = statOf(dir.Sub("f"));
  EXPECT_NE(now.st_ino, old.st_ino);
  EXPECT_EQ(now.st_uid, 4321u);
  EXPECT_EQ(now.st_gid, 8765u);
  EXPECT_EQ(now.st_mode & 07777, 0640u);
}

TEST(Writer, CreateNeverReplaces) {
  testsupport::TempDir dir;
  auto d = Open(dir.path(), O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(d.ok());
  ASSERT_FALSE(CreateFileAt(d->get(), "new", dir.Sub("new"), "made", 0444));
  EXPECT_EQ(dir.Read("new"), "made");
  EXPECT_EQ(statOf(dir.Sub("new")).st_mode & 07777, 0444u);
  base::Error err = CreateFileAt(d->get(), "new", dir.Sub("new"), "second", 0444);
  EXPECT_EQ(err.Errno(), EEXIST) << err.Text();
  EXPECT_TRUE(err.Text().starts_with("link " + dir.path() + "/.new.tmp-")) << err.Text();
  EXPECT_EQ(dir.Read("new"), "made");
  EXPECT_TRUE(testsupport::HiddenNames(dir.path()).empty());
}

// The temporary carries its maker, so that the next start can tell a
// crash's leftover from another writer's work; the rename's error names it
// as asked.
TEST(Writer, TheTemporaryCarriesItsMaker) {
  testsupport::TempDir dir;
  dir.Write("d/keep", "x");
  AtomicOptions opts;
  opts.rename_names = RenameNames::kTempName;
  base::Error err = WriteFileAtomic(dir.Sub("d"), "x", 0600, opts);
  const Maker self = Self();
  ASSERT_FALSE(self.stamp.empty());
  const std::string prefix = fmt::format("rename .d.tmp-{}-{}-", self.pid, self.stamp);
  EXPECT_TRUE(err.Text().starts_with(prefix)) << err.Text();
  EXPECT_TRUE(testsupport::HiddenNames(dir.path()).empty());
}

}  // namespace
}  // namespace fsutil
