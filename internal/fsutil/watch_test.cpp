#include "internal/fsutil/watch.h"

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <unistd.h>
#include <vector>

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

}  // namespace
}  // namespace fsutil
