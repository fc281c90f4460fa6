/*
 * Listens to the changes announced while the wrappers of ops.h run in a temporary directory. The
 * listener notes each change's kind, its path and whether that path existed at that moment, which
 * shows whether the announcement came before the call. One test compares eleven changes with a
 * table in order; the other makes calls fail and checks the errno and the text.
 */
#include "internal/fsutil/ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/fsutil/testing/changes.h"
#include "internal/fsutil/files.h"
#include "testsupport/tempdir.h"

namespace fsutil {
namespace {

// What was announced, with whether the change had already happened when the
// announcement came (it must not have).
struct Heard {
  std::string what;
  std::string path;
  bool existed;
};
// The listener is a plain function that cannot carry the fixture, so it finds the running test's
// log here.
std::vector<Heard>* heard = nullptr;

void record(Change what, std::string_view path) {
  struct stat st;
  // lstat looks at the link itself, so a symbolic link counts as existing wherever it leads.
  heard->push_back({std::string(ChangeName(what)), std::string(path), ::lstat(std::string(path).c_str(), &st) == 0});
}

class Ops : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the listener is installed, since record uses the pointer unchecked; TearDown
    // undoes the two in the opposite order.
    heard = &log;
    testing::ListenForChanges(record);
  }
  void TearDown() override {
    testing::ListenForChanges(nullptr);
    heard = nullptr;
  }
  std::string at(const char* name) const { return dir.path() + "/" + name; }
  void put(const char* name) { ASSERT_FALSE(WriteFileAtomic(at(name), "x", 0644)); }

  testsupport::TempDir dir;
  std::vector<Heard> log;
};

TEST_F(Ops, EachChangeIsAnnouncedBeforeItIsMade) {
  put("a");
  // Drops whatever writing the file announced, so that the log starts with the first change under
  // test.
  log.clear();
  ASSERT_FALSE(Link(at("a"), at("b")));
  ASSERT_FALSE(Rename(at("b"), at("c")));
  ASSERT_FALSE(Symlink("a", at("s")));
  ASSERT_FALSE(Unlink(at("s")));
  // Made by the system call directly, so it is not announced and has no row in the table.
  ASSERT_EQ(::mkdir(at("d").c_str(), 0755), 0);
  ASSERT_FALSE(Rmdir(at("d")));

  Fd d(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(d);
  ASSERT_FALSE(MkdirAt(d.get(), "e", 0755, at("e"), "mkdir e"));
  ASSERT_FALSE(UnlinkAt(d.get(), "e", AT_REMOVEDIR, at("e"), "remove e"));
  ASSERT_FALSE(LinkAt(d.get(), "c", d.get(), "f", at("f"), "link c f"));
  ASSERT_FALSE(RenameAt(d.get(), "f", d.get(), "g", at("g"), "rename f g"));
  ASSERT_FALSE(SymlinkAt("g", d.get(), "t", at("t"), "symlink g t"));
  ASSERT_FALSE(UnlinkAt(d.get(), "t", 0, at("t"), "remove t"));

  struct Want {
    const char* what;
    const char* name;
    bool existed;
  };
  // What is made must not exist yet and what is removed must still be there; an announcement after
  // the call would turn each of these values round.
  const std::vector<Want> want = {
      {"link", "b", false},  {"rename", "c", false}, {"link", "s", false},  {"unlink", "s", true},
      {"rmdir", "d", true},  {"mkdir", "e", false},  {"rmdir", "e", true},  {"link", "f", false},
      {"rename", "g", false}, {"link", "t", false},  {"unlink", "t", true},
  };
  ASSERT_EQ(log.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(log[i].what, want[i].what) << i;
    EXPECT_EQ(log[i].path, at(want[i].name)) << i;
    EXPECT_EQ(log[i].existed, want[i].existed) << i;
  }
}

TEST_F(Ops, FailuresKeepTheSystemsReasonAndTheCallersContext) {
  put("a");
  // The new name is taken, by the very file linked from, so link(2) fails with EEXIST.
  auto err = Link(at("a"), at("a"));
  EXPECT_EQ(err.Errno(), EEXIST);
  EXPECT_EQ(err.Text(), "link " + at("a") + " " + at("a") + ": file exists");
  EXPECT_EQ(Unlink(at("missing")).Errno(), ENOENT);
  EXPECT_EQ(Rmdir(at("a")).Errno(), ENOTDIR);
  Fd d(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto at_err = RenameAt(d.get(), "missing", d.get(), "x", at("x"), "rename missing x");
  EXPECT_EQ(at_err.Errno(), ENOENT);
  // The At form starts its error with the caller's context as given, not with a path of its own.
  EXPECT_EQ(at_err.Text(), "rename missing x: no such file or directory");
  // A failed change was still announced: the crash tests count attempts.
  EXPECT_EQ(log.back().what, "rename");
}

}  // namespace
}  // namespace fsutil
