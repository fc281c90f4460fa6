#include "internal/fsutil/watch.h"

#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <unistd.h>
#include <vector>

#include <sys/mman.h>

#include <gtest/gtest.h>

#include "internal/fdbudget/budget.h"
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
      // Written through a mapping: no write is seen, and the change shows
      // once the writer's descriptor closes.
      {"the_file_written_through_a_mapping",
       [](testsupport::TempDir& t) {
         fsutil::Fd f(::open(t.Sub("d/f").c_str(), O_RDWR | O_CLOEXEC));
         ASSERT_TRUE(f);
         void* m = ::mmap(nullptr, 3, PROT_READ | PROT_WRITE, MAP_SHARED, f.get(), 0);
         ASSERT_NE(m, MAP_FAILED);
         std::memcpy(m, "new", 3);
         ::munmap(m, 3);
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

// Where each watched file holds a descriptor, what a watch reserves is
// counted once in the process's descriptor budget: set aside at the
// reservation, not counted a second time once its descriptors are open,
// and given back when the watch ends.
TEST(WatchShare, CountedOnceInTheProcessBudget) {
  if (!Watch::HoldsDescriptors()) GTEST_SKIP() << "a watched file holds no descriptor here";
  testsupport::TempDir t;
  for (const char* n : {"a", "b", "c"}) t.Write(n, n);
  fdbudget::Budget& b = fdbudget::Process();
  size_t before = 0;
  {
    fsutil::Fd dir(::open(t.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    auto w = Watch::Open();
    ASSERT_TRUE(w.ok()) << w.error().Text();
    b.Recount();
    before = b.Outside();
    ASSERT_TRUE((*w)->Reserve(3));
    EXPECT_EQ(b.Outside(), before + 3);
    for (const char* n : {"a", "b", "c"}) ASSERT_FALSE((*w)->AddEntry(dir.get(), n)) << n;
    b.Recount();
    EXPECT_EQ(b.Outside(), before + 3);
  }
  b.Recount();
  EXPECT_LT(b.Outside(), before);  // the share, the watch's own and the directory's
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

}  // namespace
}  // namespace fsutil
