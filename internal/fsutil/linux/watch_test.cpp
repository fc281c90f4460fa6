// The kernel watch on Linux beside what every system shows (watch_test.cpp):
// a file system mounted beneath a watched directory, in a mount namespace of
// the test's own, which only Linux gives a process.
#include "internal/fsutil/watch.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <sched.h>
#include <string>
#include <thread>
#include <unistd.h>

#include <sys/mount.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "testsupport/tempdir.h"

namespace fsutil {
namespace {
namespace fs = std::filesystem;

// Words about the other entries of a directory on the way to a watched file
// are passed over; once the kernel's queue of words overflowed, the words it
// dropped may have been about the file itself, and the watch says
// "changed".
TEST(Watch, AnOverflowedQueueIsAChange) {
  auto opened = Watch::Open();
  if (!opened.ok()) GTEST_SKIP() << "no file watch here: " << opened.error().Text();
  long max = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> max;
  if (max <= 0 || max > (1L << 20)) GTEST_SKIP() << "the kernel's queue holds " << max << " words";
  testsupport::TempDir t;
  t.Write("d/f", "x");
  t.Write("a", "");
  t.Write("b", "");
  Watch& w = **opened;
  ASSERT_TRUE(w.AddPath(t.Sub("d/f")).ok());
  if (auto err = w.AddAncestors(t.Sub("d/f"))) GTEST_SKIP() << "the way cannot be watched: " << err.Text();
  fs::permissions(t.Sub("a"), fs::perms::owner_read);
  ASSERT_FALSE(w.Changed()) << "a word about another entry on the way says nothing of the file";
  // Alternating names, so that the kernel folds no word into the one before.
  for (long i = 0; i <= max; ++i) {
    fs::permissions(t.Sub(i % 2 == 0 ? "a" : "b"), i % 4 < 2 ? fs::perms::owner_all : fs::perms::owner_read);
  }
  EXPECT_TRUE(w.Changed());
  EXPECT_TRUE(w.Changed()) << "asked again";
}

// What the child below found, as its exit status.
enum MountSeen {
  kSeenEverywhere = 0,
  kCannotMount = 77,
  kSeenBefore = 1,
  kMissedByTheAsker,
  kMissedByANewThread
};

// On a thread of its own: watches dir/d, asks, mounts a tmpfs on dir/d/name,
// then asks again only when ask; w is the watch.
int watchAndMount(const std::string& dir, const char* name, bool ask, std::unique_ptr<Watch>& w) {
  int result = kSeenEverywhere;
  std::thread([&] {
    auto opened = Watch::Open();
    if (!opened.ok() || !(*opened)->AddPath(dir + "/d").ok()) {
      result = kCannotMount;
      return;
    }
    w = std::move(*opened);
    if (w->Changed()) {
      result = kSeenBefore;
    } else if (::mount("tmpfs", (dir + "/d/" + name).c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k") !=
               0) {
      result = kCannotMount;
    } else if (ask && !w->Changed()) {
      result = kMissedByTheAsker;
    }
  }).join();
  return result;
}

int mountInChild(const std::string& dir) {
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return kCannotMount;
  std::unique_ptr<Watch> w;
  // The thread that asked before the mount asks again.
  if (int r = watchAndMount(dir, "m", true, w); r != kSeenEverywhere) return r;
  // Nobody asks between the mount and a thread's first question.
  if (int r = watchAndMount(dir, "n", false, w); r != kSeenEverywhere) return r;
  bool seen = false;
  std::thread([&] { seen = w->Changed(); }).join();
  return seen ? kSeenEverywhere : kMissedByANewThread;
}

// Whether a child of this process can have a mount namespace of its own
// and mount a tmpfs on dir there.
bool canMountInANamespace(const std::string& dir) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const bool ok = ::unshare(CLONE_NEWNS) == 0 &&
                    ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                    ::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k") == 0;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A file system mounted beneath a watched directory touches nothing in it,
// yet puts other files under its names: a thread that asked before the
// mount hears of it, and so does one that first asks after it. In a
// process started afresh (one the watches have not begun in before: their
// first descriptor of the mount table is the process's namespace's from
// then on), in a mount namespace of its own, so the mounts end with it.
TEST(WatchDeathTest, HearsOfAMountOnEveryThread) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  testsupport::TempDir t;
  t.Write("d/m/f", "under");
  t.Write("d/n/f", "under");
  t.Write("probe/f", "");
  if (!canMountInANamespace(t.Sub("probe"))) GTEST_SKIP() << "cannot mount a tmpfs in a namespace here";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(::_exit(mountInChild(t.path())), ::testing::ExitedWithCode(kSeenEverywhere), "")
      << "1: a change before the mount, 2: missed by the thread that asked before it, 3: missed by a "
         "thread that first asked after it";
}

}  // namespace
}  // namespace fsutil
