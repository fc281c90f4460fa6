// The usage history killed at each file-system step of a save and of a
// set-aside, then started again: the history loads as it was before or as
// it was saved, and nothing of the interrupted save is left behind.
#include "testsupport/crash.h"

#include <filesystem>
#include <unistd.h>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "host/usage/historyfile.h"
#include "internal/fsutil/files.h"
#include "internal/fsutil/hidden.h"
#include "testsupport/tempdir.h"

namespace usage {
namespace {

constexpr int64_t kNoon = 1767614400000;  // 2026-01-05T12:00:00Z

// The encoded history after n minutes of frames with one interface.
std::string history(int n) {
  auto s = NewStore();
  for (int i = 0; i < n; ++i) {
    Frame f;
    f.Reset(kNoon + int64_t{i} * 60000);
    f.Host.fill(i);
    f.row(kindInterface, "em0").vals.fill(static_cast<float>(i));
    EXPECT_EQ(s->Add(f), addStored);
  }
  std::string b;
  s->Encode(b);
  return b;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

struct Case {
  std::string name;
  bool hadDir;      // the data directory exists before the save
  bool hadHistory;  // and holds a history
  bool leftover;    // and a temporary file an earlier crash left
};

class SaveCrash : public ::testing::TestWithParam<Case> {};

TEST_P(SaveCrash, HistoryIsOldOrNewAndNoTemporaryRemains) {
  const Case& c = GetParam();
  testsupport::TempDir tmp;
  const std::string dir = tmp.path() + "/data/usage";
  const std::string before = history(3), after = history(40);
  auto setUp = [&] {
    std::filesystem::remove_all(tmp.path() + "/data");
    if (!c.hadDir) return;
    ASSERT_FALSE(fsutil::MkdirAll(dir, 0700));
    if (c.hadHistory) {
      ASSERT_FALSE(fsutil::WriteFileAtomic(dir + "/usage-history", before, 0600));
    }
    if (c.leftover) {
      // An earlier version's fixed name, and this form's of a crashed save.
      ASSERT_FALSE(fsutil::WriteFileAtomic(dir + "/.usage-history.new", "Quorvane usage", 0600));
      ASSERT_FALSE(
          fsutil::WriteFileAtomic(dir + "/" +
                                      fsutil::HiddenForm::Marked(".new-").NameBy(
                                          "usage-history", {testsupport::EndedPid(), "s0123456789ab"}, "1"),
                                  "Quorvane usage", 0600));
    }
  };
  setUp();

  std::vector<std::string> points;
  auto visited = testsupport::SweepCrashes(
      [&] {
        base::Made made;
        return Save(dir, after, made);
      },
      [&](const testsupport::CrashRun& run) {
        SCOPED_TRACE(run.finished ? "finished" : "killed at " + run.killed_at);
        points.push_back(run.finished ? "finished" : run.killed_at.substr(0, run.killed_at.find(' ')));
        if (run.finished) {
          EXPECT_EQ(run.error, "");
        }
        // The next start settles, then loads.
        EXPECT_FALSE(Settle(dir));
        EXPECT_EQ(testsupport::HiddenNames(dir), std::vector<std::string>{});
        auto loaded = Load(dir);
        if (!loaded.ok()) {
          EXPECT_TRUE(missing(loaded.error())) << loaded.error().Text();
          EXPECT_FALSE(c.hadHistory || run.finished);
        } else {
          std::string got;
          (*loaded)->Encode(got);
          if (run.finished) {
            EXPECT_EQ(got, after);
          } else {
            EXPECT_TRUE(got == before || got == after) << "a history of neither save";
          }
        }
        // And the next save works from what the crash left.
        base::Made made;
        EXPECT_FALSE(Save(dir, after, made));
        setUp();
      });
  ASSERT_TRUE(visited.ok()) << visited.error().Text();
  EXPECT_GE(*visited, 2);
  EXPECT_EQ(points.back(), "finished");
}

INSTANTIATE_TEST_SUITE_P(Usage, SaveCrash,
                         ::testing::Values(Case{"over_a_history", true, true, false},
                                           Case{"first_save", true, false, false},
                                           Case{"no_directory_yet", false, false, false},
                                           Case{"after_an_earlier_crash", true, true, true}),
                         [](const auto& info) { return info.param.name; });

// A history set aside is under exactly one of its two names whenever the
// set-aside is cut short.
TEST(SetAsideCrash, FileIsUnderOneName) {
  testsupport::TempDir tmp;
  const std::string dir = tmp.path();
  const std::string bytes = "not a history";
  const base::Time now{1767614400, 0};
  ASSERT_FALSE(fsutil::WriteFileAtomic(dir + "/usage-history", bytes, 0600));
  auto visited =
      testsupport::SweepCrashes([&] {
                                  base::Made made;
                                  return SetAside(dir, now, made).error();
                                },
                                [&](const testsupport::CrashRun&) {
                                  EXPECT_FALSE(Settle(dir));
                                  const bool old = exists(dir + "/usage-history");
                                  const bool aside = exists(dir + "/usage-history.unusable-20260105T120000Z");
                                  EXPECT_NE(old, aside);
                                  ::unlink((dir + "/usage-history.unusable-20260105T120000Z").c_str());
                                  ASSERT_FALSE(fsutil::WriteFileAtomic(dir + "/usage-history", bytes, 0600));
                                });
  ASSERT_TRUE(visited.ok()) << visited.error().Text();
  EXPECT_EQ(*visited, 1);
}

// Settling leaves a directory in the temporary's place alone and says so;
// it is no leftover of a save.
TEST(Settle, KeepsWhatNoSaveLeft) {
  testsupport::TempDir tmp;
  EXPECT_FALSE(Settle(tmp.path() + "/missing"));
  ASSERT_EQ(::mkdir((tmp.path() + "/.usage-history.new").c_str(), 0700), 0);
  EXPECT_EQ(Settle(tmp.path()).Text(), tmp.path() + "/.usage-history.new is a directory; it is not removed");
  EXPECT_TRUE(exists(tmp.path() + "/.usage-history.new"));
}

}  // namespace
}  // namespace usage
