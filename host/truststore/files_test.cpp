/*
 * Runs the file layer beneath the trust store against real files, links, pipes and modes in a
 * temporary tree. Most tests fill such a tree, open it as a RootDir and then name files by paths
 * taken from that root. Errors are largely compared by their text, so rewording a message in the
 * code under test breaks these tests. The last three tests go one level up, to a Store: whether it
 * can be read, whether it can be written and where the default one lives.
 */
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "host/truststore/ops.h"
#include "host/truststore/testing/certs.h"
#include "testsupport/fakeroot.h"

namespace truststore {
namespace {

namespace fs = std::filesystem;

// The umask belongs to the whole process, so it has to be put back even when a failed ASSERT
// returns early; otherwise files made by later tests would get other modes.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t m) : old_(::umask(m)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// Throws rather than asserts: a fatal gtest assertion can only stand in a function returning void,
// and gtest reports the exception as a failure of the calling test.
RootDir openRoot(const testsupport::TempDir& dir) {
  auto h = RootDir::Open(dir.path());
  if (!h.ok()) throw std::runtime_error(h.error().Text());
  return std::move(*h);
}

TEST(Rel, NeverLeavesTheRoot) {
  struct Case {
    std::string in, want;
  };
  // A ".." with nothing left to remove is dropped. In "x/../../y" the first one takes away x, the
  // second finds nothing, and y remains. A path with no parts left becomes ".".
  for (const auto& c : std::vector<Case>{{"/", "."},
                                         {"", "."},
                                         {"../../etc/passwd", "etc/passwd"},
                                         {"/etc//ssl/./certs/", "etc/ssl/certs"},
                                         {"/../x", "x"},
                                         {"x/../../y", "y"}}) {
    EXPECT_EQ(rel(c.in), c.want) << c.in;
  }
}

// Links are read as the trust store sees them: an absolute target is the
// same path inside the root, a relative one never climbs above it.
TEST(ReadFile, FollowsLinksInsideTheRoot) {
  testsupport::TempDir dir;
  dir.Write("usr/share/certs/trusted/x.pem", "inside");
  dir.Write("usr/share/x.pem", "share");
  dir.Write("x", "top");
  dir.Write("etc/hostname", "jail's own");
  dir.Mkdir("etc/ssl/certs");
  struct Case {
    std::string link, target, want;
  };
  // The links lie three directories deep, in etc/ssl/certs. Three steps up therefore reach the
  // root exactly, and six steps go three too far and must stop there, which finds the file x. The
  // hostname file has a text of its own, so reading the machine's real one would show.
  std::vector<Case> cases = {
      {"abcd1234.0", "/usr/share/certs/trusted/x.pem", "inside"},
      {"abcd1234.1", "../../../usr/share/x.pem", "share"},
      {"abcd1234.2", "../../../../../../x", "top"},
      {"abcd1234.3", "/etc/hostname", "jail's own"},
      {"abcd1234.4", "/../../../etc/hostname", "jail's own"},
  };
  auto h = openRoot(dir);
  for (const auto& c : cases) {
    fs::create_symlink(c.target, dir.Sub("etc/ssl/certs/" + c.link));
    auto got = readFile(h, "etc/ssl/certs/" + c.link);
    ASSERT_TRUE(got.ok()) << c.target << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.target;
  }

  // A directory on the way that links to an absolute path stays inside too.
  dir.Write("usr/share/certs/untrusted/y.pem", "jailed dir");
  fs::create_symlink("/usr/share/certs", dir.Sub("etc/ssl/sources"));
  auto viaDir = readFile(h, "etc/ssl/sources/untrusted/y.pem");
  ASSERT_TRUE(viaDir.ok()) << viaDir.error().Text();
  EXPECT_EQ(*viaDir, "jailed dir");
  // This link lies two deep and climbs five, so it ends at the root and "up/x" is the top file x.
  fs::create_symlink("../../../../..", dir.Sub("etc/ssl/up"));
  EXPECT_EQ(*readFile(h, "etc/ssl/up/x"), "top");
}

TEST(ReadFile, FollowsSixteenLinksAndNoMore) {
  testsupport::TempDir dir;
  dir.Write("f", "end");
  // l1 -> f, l2 -> l1, ... so lN is a chain of N links.
  for (int i = 1; i <= 17; ++i)
    fs::create_symlink(i == 1 ? "f" : "l" + std::to_string(i - 1), dir.Sub("l" + std::to_string(i)));
  // One link is relative and the other absolute, so the loop passes through both ways of resolving
  // a target and ends only by the count.
  fs::create_symlink("loop-b", dir.Sub("loop-a"));
  fs::create_symlink("/loop-a", dir.Sub("loop-b"));
  auto h = openRoot(dir);
  auto sixteen = readFile(h, "l16");
  ASSERT_TRUE(sixteen.ok()) << sixteen.error().Text();
  EXPECT_EQ(*sixteen, "end");
  auto seventeen = readFile(h, "l17");
  ASSERT_FALSE(seventeen.ok());
  // The error names the link at which the count ran out: from l17, l17 is the first link followed,
  // l2 the sixteenth and l1 the seventeenth.
  EXPECT_EQ(seventeen.error().Text(), "l1: more than 16 symbolic links");
  auto loop = readFile(h, "loop-a");
  ASSERT_FALSE(loop.ok());
  EXPECT_NE(loop.error().Text().find(": more than 16 symbolic links"), std::string::npos);
}

TEST(ReadFile, CapsSizeAndRefusesWhatIsNoFile) {
  testsupport::TempDir dir;
  // The files are grown by resizing, so no content of 16 MiB has to be built here. One is exactly
  // at the cap and one a single byte over it.
  for (auto [name, size] : {std::pair{"exact", kMaxFileBytes}, std::pair{"over", kMaxFileBytes + 1}}) {
    dir.Write(name, "");
    fs::resize_file(dir.Sub(name), size);
  }
  // The name is that of a hash-named copy, yet it is the kind of the entry that decides.
  dir.Mkdir("abcd1234.0");
  ASSERT_EQ(::mkfifo(dir.Sub("pipe").c_str(), 0600), 0);
  auto h = openRoot(dir);
  auto exact = readFile(h, "exact");
  ASSERT_TRUE(exact.ok()) << exact.error().Text();
  EXPECT_EQ(exact->size(), kMaxFileBytes);
  EXPECT_EQ(readFile(h, "over").error().Text(), "over is larger than 16777216 bytes");
  EXPECT_EQ(readFile(h, "abcd1234.0").error().Text(), "abcd1234.0 is not a regular file");
  // A named pipe is refused without waiting for a writer.
  EXPECT_EQ(readFile(h, "pipe").error().Text(), "pipe is not a regular file");
  EXPECT_TRUE(isNotExist(readFile(h, "missing").error()));
}

TEST(ReadDir, ReadsUpToTheEntryCap) {
  testsupport::TempDir dir;
  dir.Mkdir("full");
  // 4096 files, named 0 to 4095, and the directory sub make 4097 entries, one over the cap.
  // Removing full/0 below leaves exactly 4096, which must be returned in full.
  for (size_t i = 0; i < kMaxDirEntries; ++i) {
    fsutil::Fd fd(::open(dir.Sub("full/" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
  }
  dir.Mkdir("full/sub");
  auto h = openRoot(dir);
  ASSERT_FALSE(readDir(h, "full").ok());
  EXPECT_EQ(readDir(h, "full").error().Text(), "full holds more than 4096 entries; it is not read");
  fs::remove(dir.Sub("full/0"));
  auto entries = readDir(h, "full");
  ASSERT_TRUE(entries.ok()) << entries.error().Text();
  ASSERT_EQ(entries->size(), kMaxDirEntries);
  // A subdirectory counts towards the cap and is returned like any other entry, marked by its dir
  // flag.
  auto sub =
      std::find_if(entries->begin(), entries->end(), [](const DirEntry& e) { return e.name == "sub"; });
  ASSERT_NE(sub, entries->end());
  EXPECT_TRUE(sub->dir);
}

TEST(Write, CreatesWholeFilesWithTheirModeAndLeavesNoTemporary) {
  testsupport::TempDir dir;
  dir.Write("taken", "first");
  dir.Mkdir("adir");
  auto h = openRoot(dir);
  // Under this umask a plain open or mkdir would turn 0444 into 0400 and 0755 into 0700, so the
  // modes expected below show that the calls do not depend on it. It is set after the fixtures,
  // which keep their usual modes.
  ScopedUmask mask(077);

  // An Error is true when something failed: ASSERT_TRUE here expects a failure, and the
  // ASSERT_FALSE lines below expect success.
  auto exists = createExclusive(h, "taken", "second", 0444);
  ASSERT_TRUE(exists);
  EXPECT_EQ(exists.Errno(), EEXIST);
  EXPECT_EQ(dir.Read("taken"), "first");

  ASSERT_FALSE(createExclusive(h, "new", "made", 0444));
  ASSERT_FALSE(writeFile(h, "taken", "replaced", 0444));
  ASSERT_FALSE(mkdirAll(h, "/a/b/c"));
  for (auto [name, mode] : {std::pair{"new", 0444u}, std::pair{"taken", 0444u}, std::pair{"a", 0755u},
                            std::pair{"a/b/c", 0755u}}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.Sub(name).c_str(), &st), 0);
    // The mask drops the file type but keeps set-uid, set-gid and sticky, so a stray one of those
    // would fail the comparison too.
    EXPECT_EQ(st.st_mode & 07777, mode) << name;
  }
  EXPECT_EQ(dir.Read("taken"), "replaced");

  // A rename that cannot replace its target leaves no temporary behind.
  // Temporaries carry the process id and a token.
  base::Error failed = writeFile(h, "adir", "x", 0444);
  // A file cannot be renamed over a directory, so this write fails at its last step. The token
  // differs from run to run, hence the comparison of the beginning only.
  EXPECT_TRUE(failed.Text().starts_with("rename " + dir.Sub(".adir.tmp-" + std::to_string(::getpid()) + "-")))
      << failed.Text();
  std::vector<std::string> left;
  // The whole tree is searched, so a temporary left by one of the earlier, successful writes would
  // be found as well.
  for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
    if (e.path().filename().string().find(".tmp-") != std::string::npos) left.push_back(e.path());
  }
  EXPECT_TRUE(left.empty());
}

TEST(Available, SaysWhyTheStoreCannotBeRead) {
  testsupport::TempDir dir;
  Store store{dir.path(), "/usr/local"};
  // Position 0 makes this a check of the beginning; the system's own reason follows and is left
  // open.
  EXPECT_EQ(
      store.Available().Text().find("there is no trust directory at " + dir.path() + "/etc/ssl/certs: "), 0u);

  dir.Write("etc/ssl/certs", "a file");
  EXPECT_EQ(store.Available().Text(), dir.path() + "/etc/ssl/certs is not a directory");

  fs::remove(dir.Sub("etc/ssl/certs"));
  dir.Mkdir("usr/share/certs/hashed");
  // The target is absolute and exists inside the temporary root, so the store is readable only if
  // the link is resolved there.
  fs::create_symlink("/usr/share/certs/hashed", dir.Sub("etc/ssl/certs"));
  EXPECT_FALSE(store.Available()) << store.Available().Text();

  EXPECT_EQ(Store{}.Available().Text(), "the trust store's root  cannot be opened: truststore: no root");
}

// Whether this agent may change the store is the kernel's answer for the
// directories it writes; the managed directory may not exist yet.
TEST(Writable, NamesTheFirstDirectoryThatRefuses) {
  testing::Root root;
  root.Mkdir("usr/local");
  ASSERT_FALSE(root.store.Writable()) << root.store.Writable().Text();
  ::chmod(root.path().c_str(), 0755);
  ::chmod(root.Sub("etc").c_str(), 0755);
  ::chmod(root.Sub("etc/ssl").c_str(), 0777);
  ::chmod(root.Sub("etc/ssl/certs").c_str(), 0777);
  ::chmod(root.Sub("usr/local").c_str(), 0555);

  // The question is asked in a child, because a process that gave up root could not take it back
  // for the tests that follow. The pipe brings the answer home.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The group has to change before the user, since afterwards the right to do so is gone. The
  // child leaves by _exit so that it never returns into gtest and runs on as a second copy of the
  // tests.
  if (pid == 0) {
    // Root may write anything; ask as nobody.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) _exit(2);
    // With the modes set above, others may pass through the root and etc and may write etc/ssl and
    // its certs. Only usr/local, at 0555, refuses, and it refuses its owner too, so the answer is
    // the same when the tests do not run as root.
    std::string text = root.store.Writable().Text();
    (void)!::write(fds[1], text.data(), text.size());
    _exit(0);
  }
  ::close(fds[1]);
  // The loop ends at end of file, which comes only because the parent has closed its own write
  // end; with that open, read would wait forever.
  std::string got;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Status 2 means the child could not become nobody, which makes its answer worthless.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(got,
            "this agent cannot write " + root.path() +
                "/usr/local (permission denied); changing the trust store needs the agent to run as root");
}

TEST(Default, LivesUnderTheHostRoot) {
  {
    // The inner scope ends the fake root before NoHostRoot begins, so the two never overlap.
    testsupport::FakeRoot fake;
    auto store = Default();
    ASSERT_TRUE(store.ok()) << store.error().Text();
    EXPECT_EQ(store->TrustDir(), fake.path() + "/etc/ssl/certs");
    EXPECT_EQ(store->ManagedDir(), fake.path() + "/usr/local/share/certs");
  }
  testsupport::NoHostRoot none;
  EXPECT_FALSE(Default().ok());
}

}  // namespace
}  // namespace truststore
