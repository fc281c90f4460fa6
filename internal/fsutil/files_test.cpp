/*
 * Checks the file helpers against a real file system, with a new temporary directory for each test
 * that writes. The atomic writer is judged by what it leaves behind: the content, the exact mode
 * and the set of names in the directory, which would give away a leftover temporary file. Failures
 * are checked by both text and errno, since callers see the one and branch on the other. The
 * lexical path helpers run from tables of inputs and need no directory. Tests that change the
 * umask or the working directory put it back before any assertion on the result can end them.
 */
#include "internal/fsutil/files.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <set>
#include <string>
#include <unistd.h>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "testsupport/tempdir.h"

namespace fsutil {
namespace {

// A private temporary directory, removed with everything in it.
class InTempDir : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // A failed assertion here returns from Put alone; the test that called it goes on, though it is
  // marked as failed.
  void Put(const std::string& name, const std::string& data) {
    ASSERT_TRUE(WriteFileAtomic(Path(name), data, 0644).ok());
  }

  // Every name in dir, hidden ones included.
  static std::set<std::string> Names(const std::string& dir) {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename());
    return out;
  }

  testsupport::TempDir tmp_;
  // Must stay below tmp_: members are initialised in the order they are declared, and this one
  // reads tmp_.
  const std::string dir_ = tmp_.path();
};

// Compares the set-id and sticky bits too. A failed stat is recorded as a test failure and gives
// 0, so the result is not read when it holds an error.
mode_t ModeOf(const std::string& path) {
  auto st = Stat(path);
  EXPECT_TRUE(st.ok()) << st.error().Text();
  return st.ok() ? (st->st_mode & 07777) : 0;
}

using WriteFileAtomicTest = InTempDir;

TEST_F(WriteFileAtomicTest, LeavesOnlyTheTargetWithExactModeWhateverTheUmask) {
  // A strict umask must not narrow the mode the caller asked for, nor a
  // loose one widen it.
  for (mode_t mode : {mode_t{0644}, mode_t{0600}, mode_t{0755}}) {
    SCOPED_TRACE(mode);
    // Under umask 077 a plain open with 0644 would leave 0600, and 0755 would leave 0700, so the
    // expected modes appear only if the writer sets them itself. The umask belongs to the whole
    // process and is restored before the assertions.
    mode_t old = ::umask(mode == 0600 ? 0 : 077);
    std::string target = Path("out");
    base::Error err = WriteFileAtomic(target, "hello\n", mode);
    ::umask(old);
    ASSERT_TRUE(err.ok()) << err.Text();
    EXPECT_EQ(ModeOf(target), mode);
    EXPECT_EQ(*ReadFile(target), "hello\n");
    EXPECT_EQ(Names(dir_), std::set<std::string>{"out"});
  }
}

TEST_F(WriteFileAtomicTest, ReplacesExistingFileWithAllBytes) {
  std::string target = Path("state");
  ASSERT_TRUE(WriteFileAtomic(target, "old contents that are longer", 0600).ok());
  // Large enough to need many write calls on most systems.
  std::string big(3 * 1024 * 1024 + 7, '\0');
  // The pattern repeats every 251 bytes, which does not divide a power of two, so a 64 KiB block
  // lost, doubled or swapped with its neighbour changes the bytes and fails the comparison.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  base::Error err = WriteFileAtomic(target, big, 0640, {.dir_sync = DirSync::kNone});
  ASSERT_TRUE(err.ok()) << err.Text();
  EXPECT_EQ(*ReadFile(target), big);
  EXPECT_EQ(ModeOf(target), 0640u);
  EXPECT_EQ(Names(dir_), std::set<std::string>{"state"});

  // Empty data must still replace the file, leaving none of the earlier bytes.
  ASSERT_TRUE(WriteFileAtomic(target, "", 0600).ok());
  EXPECT_EQ(*ReadFile(target), "");
}

TEST_F(WriteFileAtomicTest, RelativePathStaysInItsDirectory) {
  std::string cwd = std::filesystem::current_path();
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  base::Error err = WriteFileAtomic("rel", "x", 0600);
  // Back to the old directory before err is judged, or a failure would leave later tests running
  // in a directory about to be removed.
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  ASSERT_TRUE(err.ok()) << err.Text();
  EXPECT_EQ(Names(dir_), std::set<std::string>{"rel"});
}

struct FailCase {
  std::string name;
  std::string target;     // relative to the temporary directory
  std::string watch_dir;  // relative; must hold no temporary afterwards
  // How the message begins, with its trailing space; the test appends the temporary directory and
  // a slash and wants the whole at position 0.
  std::string want_step;
  int want_errno;
  // Found by gtest when it prints a parameter, which shows the target in place of raw bytes.
  friend void PrintTo(const FailCase& c, std::ostream* os) { *os << c.target; }
};

class WriteFileAtomicFails : public InTempDir, public ::testing::WithParamInterface<FailCase> {};

TEST_P(WriteFileAtomicFails, LeavesTargetAndNoTemporary) {
  const FailCase& c = GetParam();
  Put("plain", "plain file");
  ASSERT_EQ(::mkdir(Path("occupied").c_str(), 0755), 0);
  Put("occupied/keep", "inside");
  // Taken once the set-up is complete, so any name that differs afterwards was added or removed by
  // the failed write.
  auto before = Names(Path(c.watch_dir));

  base::Error err = WriteFileAtomic(Path(c.target), "new", 0644);
  ASSERT_FALSE(err.ok());
  // The step, then the file it failed on.
  EXPECT_EQ(err.Text().rfind(c.want_step + dir_ + "/", 0), 0u) << err.Text();
  EXPECT_EQ(err.Errno(), c.want_errno) << err.Text();
  EXPECT_EQ(Names(Path(c.watch_dir)), before);
  // The files in the way must keep their content: "plain" stands where a directory is needed and
  // "occupied" where a file is.
  EXPECT_EQ(*ReadFile(Path("plain")), "plain file");
  EXPECT_EQ(*ReadFile(Path("occupied/keep")), "inside");
}

// The names given by the last argument become part of the test names, so they must be unique and
// hold only letters, digits and underscores. The trailing-slash case watches "occupied" itself,
// the directory in which that path would place its temporary file.
INSTANTIATE_TEST_SUITE_P(Cases, WriteFileAtomicFails,
                         ::testing::Values(FailCase{"MissingDirectory", "nodir/x", ".", "open ", ENOENT},
                                           FailCase{"ParentIsRegularFile", "plain/x", ".", "open ", ENOTDIR},
                                           // The temporary file is made and written; only the rename fails,
                                           // so this is the case that proves the clean-up.
                                           FailCase{"TargetIsDirectory", "occupied", ".", "rename ", EISDIR},
                                           FailCase{"TrailingSlash", "occupied/", "occupied", "write ",
                                                    EINVAL}),
                         [](const auto& info) { return info.param.name; });

using ReadFileTest = InTempDir;

// A directory can be opened read-only and fails only at the first read, so its message starts with
// "read", while a missing file already fails at the open.
TEST_F(ReadFileTest, ErrorsNameThePathAndKeepErrno) {
  struct Row {
    std::string path;
    std::string want;
    int want_errno;
  } rows[] = {
      {Path("missing"), "open " + Path("missing") + ": no such file or directory", ENOENT},
      {dir_, "read " + dir_ + ": is a directory", EISDIR},
  };
  for (const Row& r : rows) {
    auto got = ReadFile(r.path);
    ASSERT_FALSE(got.ok()) << r.path;
    EXPECT_EQ(got.error().Text(), r.want);
    EXPECT_EQ(got.error().Errno(), r.want_errno);
  }
}

// Ten bytes pass with a limit of 10 and are refused with 9, which fixes the limit as inclusive.
TEST_F(ReadFileTest, LimitedRefusesOnlyPastTheLimit) {
  Put("ten", "0123456789");
  EXPECT_EQ(*ReadFileLimited(Path("ten"), 10), "0123456789");
  EXPECT_EQ(*ReadFileLimited(Path("ten"), 1000), "0123456789");

  auto refused = ReadFileLimited(Path("ten"), 9);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "read " + Path("ten") + ": file is larger than 9 bytes");
  EXPECT_TRUE(refused.error().Is(kFileTooLarge));

  // A file whose size stat cannot tell, and that never ends.
  auto endless = ReadFileLimited("/dev/zero", 4096);
  // Reached only because the size is checked after every read: the refusal comes once 4097 bytes
  // are in, whereas a check at the end of the file would never run.
  ASSERT_FALSE(endless.ok());
  EXPECT_TRUE(endless.error().Is(kFileTooLarge));
}

TEST(Open, AlwaysCloseOnExecAndClosesOnDestruction) {
  int raw;
  {
    auto fd = Open("/dev/null", O_RDONLY);
    ASSERT_TRUE(fd.ok());
    // The bare number outlives the scope, so it can be probed once both owners are gone.
    raw = fd->get();
    EXPECT_EQ(::fcntl(raw, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    Fd moved = std::move(*fd);
    // The source of a move must be left empty, or both objects would close the same number.
    EXPECT_FALSE(*fd);
    EXPECT_EQ(moved.get(), raw);
  }
  // Cleared so that the EBADF below can only come from the fcntl on the closed descriptor.
  errno = 0;
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);

  Fd kept(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  // After release the object closes nothing, so the descriptor is still open and this test has to
  // close it.
  int released = kept.release();
  EXPECT_FALSE(kept);
  EXPECT_NE(::fcntl(released, F_GETFD), -1);
  ::close(released);
}

using MkdirAllTest = InTempDir;

TEST_F(MkdirAllTest, MakesParentsAcceptsDirectoriesRefusesFiles) {
  // The doubled slash and the trailing one must not count as elements of their own.
  std::string deep = Path("a/b//c/");
  ASSERT_TRUE(MkdirAll(deep, 0755).ok());
  EXPECT_TRUE(S_ISDIR(Stat(Path("a/b/c"))->st_mode));
  // A second call on the same path finds the directory and succeeds without making anything.
  EXPECT_TRUE(MkdirAll(deep, 0755).ok());
  EXPECT_TRUE(MkdirAll(Path("a"), 0755).ok());

  Put("file", "x");
  base::Error onFile = MkdirAll(Path("file"), 0755);
  EXPECT_EQ(onFile.Text(), "mkdir " + Path("file") + ": not a directory");
  EXPECT_EQ(onFile.Errno(), ENOTDIR);
  // Two missing levels beneath a plain file: the search for an existing parent climbs to "file"
  // and stops there with ENOTDIR.
  base::Error under = MkdirAll(Path("file/sub/more"), 0755);
  EXPECT_EQ(under.Errno(), ENOTDIR) << under.Text();
}

using StatTest = InTempDir;

TEST_F(StatTest, FollowsLinksOrNotAndNamesThePath) {
  Put("target", "x");
  // The target is relative and resolves from the link's own directory, so the test does not depend
  // on the working directory.
  ASSERT_EQ(::symlink("target", Path("link").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", Path("dangling").c_str()), 0);

  EXPECT_TRUE(S_ISREG(Stat(Path("link"))->st_mode));
  EXPECT_TRUE(S_ISLNK(Lstat(Path("link"))->st_mode));
  EXPECT_TRUE(Exists(Path("link")));
  // The name is there, but stat follows it to nothing.
  EXPECT_FALSE(Exists(Path("dangling")));
  EXPECT_FALSE(Exists(Path("missing")));

  auto missing = Stat(Path("missing"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "stat " + Path("missing") + ": no such file or directory");
  EXPECT_EQ(missing.error().Errno(), ENOENT);
  EXPECT_EQ(Lstat(Path("missing")).error().Text(),
            "lstat " + Path("missing") + ": no such file or directory");
}

TEST_F(StatTest, FlushDirNamesTheDirectory) {
  EXPECT_TRUE(FlushDir(dir_).ok());
  Put("file", "x");
  base::Error err = FlushDir(Path("file"));
  // The text begins with "open" because a plain file is turned away before any flush is attempted.
  EXPECT_EQ(err.Text(), "open " + Path("file") + ": not a directory");
}

// A directory flush that fails for want of any way to flush counts as
// done; one that fails on the way to the disk is an error, or a crash could
// undo a rename that was reported as made.
TEST(CannotFlushDirectory, OnlyTheAnswersOfAFileSystemWithoutFlush) {
  const struct {
    int err;
    bool flushed;
  } cases[] = {
      {EINVAL, true}, {EOPNOTSUPP, true}, {EROFS, true},   {EIO, false},   {ENOSPC, false},
      {EDQUOT, false}, {EBADF, false},    {ENOTDIR, false}, {EACCES, false}, {0, false},
  };
  // The list includes 0, which is no failure at all and must not be taken for one of the three
  // accepted answers.
  for (const auto& c : cases) {
    EXPECT_EQ(CannotFlushDirectory(c.err), c.flushed) << std::strerror(c.err);
  }
}

// One input with the results expected of Dir and Base; in is also what gtest prints for the case.
struct PathCase {
  std::string name;
  std::string in;
  std::string dir, base;
  friend void PrintTo(const PathCase& c, std::ostream* os) { *os << '"' << c.in << '"'; }
};

class PathsTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(PathsTest, MatchGoFilepath) {
  const PathCase& c = GetParam();
  EXPECT_EQ(Dir(c.in), c.dir);
  EXPECT_EQ(Base(c.in), c.base);
}

// Dir cleans what it keeps, so "/../x/./y" gives "/x", while Base takes the last element as
// written. With a trailing slash the two overlap: "a/b/" has the directory "a/b" and the base "b".
INSTANTIATE_TEST_SUITE_P(
    Cases, PathsTest,
    ::testing::Values(PathCase{"Empty", "", ".", "."}, PathCase{"Root", "/", "/", "/"},
                      PathCase{"Slashes", "///", "/", "/"}, PathCase{"Absolute", "/a/b", "/a", "b"},
                      PathCase{"Bare", "b", ".", "b"}, PathCase{"TopLevel", "/a", "/", "a"},
                      PathCase{"TrailingSlash", "a/b/", "a/b", "b"},
                      PathCase{"DotDot", "a/../../b", "..", "b"},
                      PathCase{"DotDotAtRoot", "/../x/./y", "/x", "y"}, PathCase{"Doubled", "a//b", "a", "b"},
                      PathCase{"Hidden", "/etc/.rc.conf.812.tmp", "/etc", ".rc.conf.812.tmp"}),
    [](const auto& info) { return info.param.name; });

// Cleaning runs over the joined text, so a second part may climb out of the first: "a/b/../../.."
// uses up both names and keeps one "..". A leading slash in the second part does not make it
// absolute, as "/a/" with "/b/" shows.
TEST(Join, CleansAndSkipsEmptyParts) {
  EXPECT_EQ(Join("", ""), "");
  EXPECT_EQ(Join("a", ""), "a");
  EXPECT_EQ(Join("", "b"), "b");
  EXPECT_EQ(Join("a", "b"), "a/b");
  EXPECT_EQ(Join("/a/", "/b/"), "/a/b");
  EXPECT_EQ(Join("a/b", "../../.."), "..");
  EXPECT_EQ(Join("/", "x"), "/x");
  EXPECT_EQ(Join(".", ".x.tmp"), ".x.tmp");
}

}  // namespace
}  // namespace fsutil
