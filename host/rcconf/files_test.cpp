/*
 * Checks Load and Update against real files in a temporary directory, judging them by the bytes,
 * inode, mode and temporary names left behind as well as by the answer. The Update tests go
 * through one helper that gathers the result, the error and the warnings in a plain struct. Edits
 * that touch the directory themselves play the part of another program, because Update runs the
 * edit after it has read the file and before the new one is renamed into place. Error texts are
 * compared literally, so a reworded message has to be changed here too.
 */
#include <dirent.h>
#include <unistd.h>

#include <fmt/format.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "host/rcconf/rcconf.h"
#include "internal/fsutil/hidden.h"
#include "internal/fsutil/testing/flushfault.h"
#include "testsupport/tempdir.h"

namespace rcconf {
namespace {

// Uses lstat, so a symbolic link is described itself and not its target; the symbolic link test
// depends on that.
struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Names in dir that an update left behind.
std::vector<std::string> temporaries(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    // The length check keeps the subtraction from wrapping on short names such as ".". Only the
    // suffix is compared, so temporaries of any file in the directory count.
    if (n.size() > 4 && n.substr(n.size() - 4) == ".tmp") out.push_back(n);
  }
  ::closedir(d);
  return out;
}

// Captures copies of both strings, because the edit runs after this call's arguments may be gone.
Edit setTo(std::string name, std::string value) {
  return [name, value](File& f) { return f.Set(name, value); };
}

// What one Update answered, for the checks below.
struct Updated {
  bool replaced = false;
  base::Error err;
  base::Made made;
};

// Both a refusal and an edit that changes nothing leave replaced false, so a test has to look at
// err to tell them apart.
Updated update(const std::string& path, const Edit& edit) {
  Updated u;
  auto r = Update(path, edit, u.made);
  if (r) u.replaced = *r;
  else u.err = r.error();
  return u;
}

TEST(Load, MissingDirectoryAndLink) {
  testsupport::TempDir dir;
  auto missing = Load(dir.Sub("rc.conf"));
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->Bytes(), "");

  dir.Mkdir("rc.conf.d");
  EXPECT_EQ(Load(dir.Sub("rc.conf.d")).error().Text(),
            dir.Sub("rc.conf.d") + ": is a directory, not a regular file");

  // Load follows links, unlike Update, which refuses them: a reader wants the target's content,
  // while a rename would put a regular file where the link was.
  dir.Write("real", "a=1\n");
  ASSERT_EQ(::symlink(dir.Sub("real").c_str(), dir.Sub("link").c_str()), 0);
  auto linked = Load(dir.Sub("link"));
  ASSERT_TRUE(linked.ok());
  EXPECT_EQ(linked->Lookup("a")->Text, "1");

  dir.Write("big", std::string(kMaxBytes + 1, '#'));
  EXPECT_EQ(Load(dir.Sub("big")).error().Text(),
            dir.Sub("big") + ": 1048577 bytes is more than the 1048576 this reads");
  // The explicit length 3 is needed, as a string built from the bare literal would end before the
  // NUL.
  dir.Write("nul", std::string("a\0b", 3));
  EXPECT_EQ(Load(dir.Sub("nul")).error().Text(), "rc.conf: the file contains a NUL byte; it is not text");
}

TEST(Update, RefusesASymbolicLinkAndTouchesNeither) {
  testsupport::TempDir dir;
  dir.Write("real", "a=1\n");
  ASSERT_EQ(::symlink("real", dir.Sub("rc.conf").c_str()), 0);
  Updated u = update(dir.Sub("rc.conf"), setTo("a", "2"));
  EXPECT_FALSE(u.replaced);
  EXPECT_EQ(u.err.Text(), dir.Sub("rc.conf") + ": is a symbolic link, not a regular file");
  EXPECT_EQ(dir.Read("real"), "a=1\n");
  EXPECT_TRUE(S_ISLNK(statOf(dir.Sub("rc.conf")).st_mode));
}

TEST(Update, NothingToChangeWritesNothing) {
  testsupport::TempDir dir;
  // The value is already in the quoted form that Set writes. With a=1 here the bytes would differ
  // after the edit and the file would be replaced.
  dir.Write("rc.conf", "a=\"1\"\n");
  auto before = statOf(dir.Sub("rc.conf"));
  Updated u = update(dir.Sub("rc.conf"), setTo("a", "1"));
  EXPECT_FALSE(u.replaced);
  EXPECT_FALSE(u.err);
  auto after = statOf(dir.Sub("rc.conf"));
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
}

TEST(Update, CreatesAMissingFile) {
  testsupport::TempDir dir;
  // With this umask a file created with mode 0644 would end up as 0600, so the check for 0644
  // shows that the umask does not decide the mode. The umask belongs to the whole process and is
  // put back before the checks.
  mode_t old = ::umask(077);
  Updated u = update(dir.Sub("rc.conf"), setTo("sshd_enable", "YES"));
  ::umask(old);
  EXPECT_TRUE(u.replaced);
  EXPECT_FALSE(u.err) << u.err.Text();
  EXPECT_EQ(dir.Read("rc.conf"), "sshd_enable=\"YES\"\n");
  EXPECT_EQ(statOf(dir.Sub("rc.conf")).st_mode & 07777, 0644u);
  EXPECT_TRUE(temporaries(dir.path()).empty());
}

TEST(Update, KeepsOwnerAndModeUnderANewInode) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving the file to another user needs root";
  testsupport::TempDir dir;
  dir.Write("rc.conf", "a=1\n", 0600);
  ASSERT_EQ(::chown(dir.Sub("rc.conf").c_str(), 1234, 5678), 0);
  // Comes after the chown, which may clear the set-user-id bit.
  ASSERT_EQ(::chmod(dir.Sub("rc.conf").c_str(), 04640), 0);
  auto before = statOf(dir.Sub("rc.conf"));
  Updated u = update(dir.Sub("rc.conf"), setTo("a", "2"));
  ASSERT_TRUE(u.replaced) << u.err.Text();
  auto after = statOf(dir.Sub("rc.conf"));
  // A new inode shows that the file was replaced by a rename and not written in place.
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_uid, 1234u);
  EXPECT_EQ(after.st_gid, 5678u);
  EXPECT_EQ(after.st_mode & 07777, 0640u) << "the set-user-id bit is not carried over";
  EXPECT_EQ(dir.Read("rc.conf"), "a=\"2\"\n");
}

TEST(Update, AChangeByAnotherWriterIsNotOverwritten) {
  testsupport::TempDir dir;
  dir.Write("rc.conf", "a=1\n");
  // The edit runs between the read and the rename: another writer gets in.
  Updated u = update(dir.Sub("rc.conf"), [&](File& f) {
    // Update has already read the 4 old bytes. The file now has 8, so the check before the rename
    // sees a different size even if the timestamps happen to agree.
    dir.Write("rc.conf", "a=1\nb=2\n");
    return f.Set("a", "3");
  });
  EXPECT_FALSE(u.replaced);
  EXPECT_EQ(u.err.Text(),
            dir.Sub("rc.conf") +
                ": the file was changed by someone else while it was being edited; nothing written, "
                "try again");
  EXPECT_EQ(dir.Read("rc.conf"), "a=1\nb=2\n");
  EXPECT_TRUE(u.err.Is(base::ErrUnchanged)) << "it says itself that nothing was written";
  EXPECT_TRUE(temporaries(dir.path()).empty());

  u = update(dir.Sub("rc.conf"), [&](File& f) {
    ::unlink(dir.Sub("rc.conf").c_str());
    return f.Set("a", "3");
  });
  EXPECT_EQ(u.err.Text(),
            dir.Sub("rc.conf") + ": the file was removed while it was being edited; nothing written");
  EXPECT_FALSE(u.replaced);

  // The file did not exist when it was read, so even an empty one that appears meanwhile counts as
  // someone else's and stays.
  u = update(dir.Sub("new.conf"), [&](File& f) {
    dir.Write("new.conf", "");
    return f.Set("a", "3");
  });
  EXPECT_FALSE(u.replaced);
  EXPECT_EQ(dir.Read("new.conf"), "");
}

TEST(Update, EditAndParserRefusalsWriteNothing) {
  testsupport::TempDir dir;
  dir.Write("rc.conf", "a=\"$x\"\n");
  Updated u = update(dir.Sub("rc.conf"), setTo("a", "1"));
  EXPECT_EQ(u.err.Text(), dir.Sub("rc.conf") +
                              ": rc.conf: a on line 1: the value is computed by the shell; edit it by hand");
  EXPECT_TRUE(u.err.Is(ErrComputed));

  dir.Write("big", std::string(kMaxBytes + 1, '#'));
  // Shows that the size is refused before the edit gets to run.
  bool ran = false;
  u = update(dir.Sub("big"), [&](File&) {
    ran = true;
    return base::Error{};
  });
  EXPECT_FALSE(ran);
  EXPECT_EQ(u.err.Text(), dir.Sub("big") + ": 1048577 bytes is more than the 1048576 this reads");

  // Exactly kMaxBytes long, which is still accepted. The limit holds for the input: the appended
  // line a="1" with its newline adds 6 bytes to the result.
  dir.Write("max", std::string(kMaxBytes - 1, '#') + "\n");
  u = update(dir.Sub("max"), setTo("a", "1"));
  EXPECT_TRUE(u.replaced) << u.err.Text();
  EXPECT_EQ(dir.Read("max").size(), kMaxBytes + 6);
}

TEST(Update, TemporaryNamesAreTriedInTurn) {
  testsupport::TempDir dir;
  dir.Write("rc.conf", "a=1\n");
  const auto form = fsutil::HiddenForm::Dotted();
  // Takes attempts 0 to 98, leaving 99 as the last free name. The update renames its own temporary
  // away and leaves these alone, so 99 remain.
  for (int i = 0; i < 99; ++i) dir.Write(form.Name("rc.conf", std::to_string(i)), "");
  Updated u = update(dir.Sub("rc.conf"), setTo("a", "2"));
  EXPECT_TRUE(u.replaced) << u.err.Text();
  EXPECT_EQ(temporaries(dir.path()).size(), 99u);

  // Now every attempt number is taken and the update has to give up, keeping the value from the
  // previous update.
  dir.Write(form.Name("rc.conf", "99"), "");
  u = update(dir.Sub("rc.conf"), setTo("a", "3"));
  EXPECT_FALSE(u.replaced);
  EXPECT_EQ(u.err.Text(),
            dir.Sub("rc.conf") + ": could not create a temporary file beside it; nothing was changed");
  EXPECT_TRUE(u.err.Is(base::ErrUnchanged));
  EXPECT_EQ(dir.Read("rc.conf"), "a=\"2\"\n");
}

// A flush that fails before the rename (the new file's) leaves the old file
// and no temporary, and says nothing was changed; the directory's, after
// the rename, leaves the new file, answered as replaced with an
// "unflushed" warning.
TEST(Update, AFailedFlushBeforeTheRenameChangesNothingAndOneAfterItIsAWarning) {
  testsupport::TempDir dir;
  dir.Write("rc.conf", "a=1\n");
  {
    fsutil::testing::FileFlushFault fault(1);
    Updated u = update(dir.Sub("rc.conf"), setTo("a", "2"));
    EXPECT_FALSE(u.replaced);
    EXPECT_TRUE(u.err.Is(base::ErrUnchanged)) << u.err.Text();
    EXPECT_TRUE(u.err.Text().ends_with(
        ": input/output error; nothing was changed; check the disk and repeat the call"))
        << u.err.Text();
    EXPECT_TRUE(u.made.Empty());
    EXPECT_EQ(dir.Read("rc.conf"), "a=1\n");
    EXPECT_TRUE(temporaries(dir.path()).empty());
  }
  {
    fsutil::testing::DirFlushFault fault(1);
    // The rename has already happened when this flush fails, so the answer is success and the
    // trouble shows up only in made.
    Updated u = update(dir.Sub("rc.conf"), setTo("a", "3"));
    EXPECT_TRUE(u.replaced);
    EXPECT_FALSE(u.err) << u.err.Text();
    ASSERT_EQ(u.made.Warnings.size(), 1u);
    EXPECT_EQ(u.made.Warnings[0].ID.Name(), "unflushed");
    EXPECT_EQ(u.made.Warnings[0].Text(), "the change was made, but the directory " + dir.path() +
                                             " could not be flushed to disk: input/output error; it may not "
                                             "survive a crash");
    EXPECT_EQ(dir.Read("rc.conf"), "a=\"3\"\n");
  }
}

}  // namespace
}  // namespace rcconf
