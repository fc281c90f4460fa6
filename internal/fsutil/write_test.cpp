#include "internal/fsutil/write.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "internal/fsutil/files.h"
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
// carries this process's id and a token it holds. Once the write is done
// nothing of it is left.
TEST(Writer, ItsTemporaryIsNoLeftoverWhileItWrites) {
  testsupport::TempDir dir;
  const std::string target = dir.Sub("state.json");
  std::vector<std::string> seen;
  AtomicOptions opts;
  opts.before_rename = [&]() -> base::Error {
    seen = testsupport::HiddenNames(dir.path());
    // As if this process had started after the temporary was made: only its
    // hold keeps it.
    TreatAsRestarted();
    return Settle(dir.path(), {{TempForm()}});
  };
  ASSERT_FALSE(WriteFileAtomic(target, "{}\n", 0600, opts));
  ASSERT_EQ(seen.size(), 1u);
  auto parts = TempForm().Parse(seen[0]);
  ASSERT_TRUE(parts.has_value()) << seen[0];
  EXPECT_EQ(parts->target, "state.json");
  EXPECT_EQ(parts->pid, ::getpid());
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

// A fixed temporary name is for a file one writer writes at a time: what a
// crash left under it is simply written over.
TEST(Writer, AFixedTemporaryIsReused) {
  testsupport::TempDir dir;
  dir.Write(".f.new", "a crash's half-written leftover, longer than the file", 0644);
  AtomicOptions opts;
  opts.fixed_temp = ".f.new";
  opts.rename_names = RenameNames::kTempName;
  ASSERT_FALSE(WriteFileAtomic(dir.Sub("f"), "whole", 0600, opts));
  EXPECT_EQ(dir.Read("f"), "whole");
  EXPECT_EQ(statOf(dir.Sub("f")).st_mode & 07777, 0600u);
  EXPECT_TRUE(testsupport::HiddenNames(dir.path()).empty());

  // The rename's error names the temporary as asked.
  dir.Write("d/keep", "x");
  base::Error err = WriteFileAtomic(dir.Sub("d"), "x", 0600, opts);
  EXPECT_TRUE(err.Text().starts_with("rename .f.new " + dir.Sub("d") + ": ")) << err.Text();
}

}  // namespace
}  // namespace fsutil
