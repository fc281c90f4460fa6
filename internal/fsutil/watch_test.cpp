#include "internal/fsutil/watch.h"

#include <atomic>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sched.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <sys/mount.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "internal/fsutil/fd.h"
#include "testsupport/tempdir.h"

namespace fsutil {
namespace {

namespace fs = std::filesystem;

struct Case {
  std::string name;
  std::function<void(testsupport::TempDir&)> act;
  bool changed;
};

// A directory d with the file d/f, both watched, and what each act does to
// the watch's answer.
TEST(Watch, SaysWhatChangedAndKeepsSayingIt) {
  if (auto w = Watch::Open(); !w.ok()) GTEST_SKIP() << "no file watch here: " << w.error().Text();
  const std::vector<Case> cases = {
      {"nothing", [](testsupport::TempDir&) {}, false},
      {"the_file_read",
       [](testsupport::TempDir& t) {
         std::ifstream in(t.Sub("d/f"));
         std::string s;
         in >> s;
       },
       false},
      {"the_file_rewritten", [](testsupport::TempDir& t) { t.Write("d/f", "new"); }, true},
      {"the_file_rewritten_through_another_name",
       [](testsupport::TempDir& t) {
         fs::create_hard_link(t.Sub("d/f"), t.Sub("alias"));
         std::ofstream(t.Sub("alias"), std::ios::in | std::ios::out) << "X";
       },
       true},
      {"its_mode_changed",
       [](testsupport::TempDir& t) { fs::permissions(t.Sub("d/f"), fs::perms::owner_read); }, true},
      {"an_entry_added", [](testsupport::TempDir& t) { t.Write("d/g", "g"); }, true},
      {"the_directory_renamed", [](testsupport::TempDir& t) { fs::rename(t.Sub("d"), t.Sub("e")); }, true},
  };
  for (const auto& c : cases) {
    testsupport::TempDir t;
    t.Write("d/f", "old");
    fsutil::Fd dir(::open(t.Sub("d").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir);
    auto w = Watch::Open();
    ASSERT_TRUE(w.ok()) << w.error().Text();
    ASSERT_FALSE((*w)->AddDir(dir.get())) << c.name;
    ASSERT_FALSE((*w)->AddEntry(dir.get(), "f")) << c.name;
    EXPECT_FALSE((*w)->Changed()) << c.name;
    c.act(t);
    EXPECT_EQ((*w)->Changed(), c.changed) << c.name;
    EXPECT_EQ((*w)->Changed(), c.changed) << c.name << ", asked again";
  }
}

TEST(Watch, RefusesAnEntryThatIsNotThere) {
  if (auto w = Watch::Open(); !w.ok()) GTEST_SKIP() << "no file watch here: " << w.error().Text();
  testsupport::TempDir t;
  fsutil::Fd dir(::open(t.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto w = Watch::Open();
  ASSERT_TRUE(w.ok());
  EXPECT_EQ((*w)->AddEntry(dir.get(), "missing").Errno(), ENOENT);
  EXPECT_TRUE(OnLocalFileSystem(dir.get()));
}

// Where each watched file holds a descriptor, the watches of a process
// share one bound: a take that would pass it takes nothing, and threads
// taking at once never pass it together.
TEST(WatchShare, BoundsEveryWatchTogether) {
  struct Take {
    size_t held, n, cap;
    bool taken;
  };
  for (const Take& t : std::vector<Take>{{0, 10, 10, true},
                                         {5, 5, 10, true},
                                         {5, 6, 10, false},
                                         {0, 11, 10, false},
                                         {3, SIZE_MAX, 10, false},
                                         {0, 0, 0, true}}) {
    std::atomic<size_t> held{t.held};
    EXPECT_EQ(TakeShare(held, t.n, t.cap), t.taken) << t.held << " + " << t.n << " of " << t.cap;
    EXPECT_EQ(held.load(), t.taken ? t.held + t.n : t.held);
  }

  std::atomic<size_t> held{0};
  std::atomic<int> taken{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 1000; ++j) {
        if (TakeShare(held, 3, 1000)) taken.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(taken.load(), 333);
  EXPECT_EQ(held.load(), 999u);
}

// Callers ask at once, with no lock between them. A word one of them reads
// off the kernel's queue (here among many about the way's other entries,
// which are passed over) is told to everyone who asks after the change:
// none finds the queue emptied by another and answers "unchanged".
TEST(Watch, EveryCallerAfterAChangeHearsOfIt) {
  if (auto w = Watch::Open(); !w.ok()) GTEST_SKIP() << "no file watch here: " << w.error().Text();
  constexpr int kThreads = 8;
  for (int round = 0; round < 50; ++round) {
    testsupport::TempDir t;
    t.Write("a/b/f", "old");
    t.Write("a/sibling", "s");
    auto w = Watch::Open();
    ASSERT_TRUE(w.ok()) << w.error().Text();
    ASSERT_FALSE((*w)->AddAncestors(t.Sub("a/b/f")));
    ASSERT_TRUE((*w)->AddPath(t.Sub("a/b/f")).ok());
    ASSERT_FALSE((*w)->Changed());

    std::atomic<bool> made{false};
    std::atomic<int> missed{0};
    std::vector<std::thread> askers;
    for (int i = 0; i < kThreads; ++i) {
      askers.emplace_back([&] {
        while (!made.load()) (*w)->Changed();
        if (!(*w)->Changed()) missed.fetch_add(1);
      });
    }
    for (int i = 0; i < 20; ++i) {
      fs::permissions(t.Sub("a/sibling"), i % 2 == 0 ? fs::perms::owner_read : fs::perms::owner_all);
    }
    t.Write("a/b/f", "new");
    made.store(true);
    for (auto& a : askers) a.join();
    ASSERT_EQ(missed.load(), 0) << "round " << round;
  }
}

// A thread answering for a request that arrived at some moment takes a
// check another thread began after that moment for its own, and never one
// begun before it: a change made before the moment always shows.
TEST(Watch, AnswersAsFreshAsTheMomentAsked) {
  if (auto w = Watch::Open(); !w.ok()) GTEST_SKIP() << "no file watch here: " << w.error().Text();
  testsupport::TempDir t;
  t.Write("d/after", "old");
  t.Write("d/before", "old");
  auto watchOf = [&](const char* name) {
    auto w = Watch::Open();
    EXPECT_TRUE(w.ok()) << w.error().Text();
    EXPECT_TRUE((*w)->AddPath(t.Sub(std::string("d/") + name)).ok()) << name;
    return std::move(*w);
  };
  auto after = watchOf("after");
  auto before = watchOf("before");

  const uint64_t moment = CheckMoment();
  std::thread([&] { EXPECT_FALSE(after->Changed()); }).join();
  t.Write("d/after", "new");
  {
    AnswerSince since(moment);
    EXPECT_FALSE(after->Changed()) << "the other thread's check, begun after the moment, stands";
    AnswerSince none(0);
    EXPECT_TRUE(after->Changed()) << "without a moment the answer is as fresh as the asking";
  }

  ASSERT_FALSE(before->Changed());
  t.Write("d/before", "new");
  AnswerSince since(CheckMoment());
  EXPECT_TRUE(before->Changed()) << "a check begun before the moment does not stand";
}

#ifdef __linux__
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
#endif

}  // namespace
}  // namespace fsutil
