#include "testsupport/crash.h"

#include <fcntl.h>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "internal/fsutil/files.h"
#include "internal/fsutil/hidden.h"
#include "internal/fsutil/watch.h"
#include "testsupport/descriptors.h"
#include "testsupport/tempdir.h"

namespace testsupport {
namespace {

// A restart with the crashed run's id, and one where another program has
// that id: the crashed writer's temporaries are leftovers all the same
// (the rule of fsutil/hidden.h knows a maker by its start too), a check's
// failure is reported here, and the restart runs with the id asked for.
class RestartedSweep : public ::testing::TestWithParam<Restart> {};

TEST_P(RestartedSweep, LeftoversOfTheCrashedRunAreSettled) {
  TempDir dir;
  const std::string a = dir.path() + "/a", b = dir.path() + "/b";
  auto op = [&]() -> base::Error {
    if (auto err = fsutil::WriteFileAtomic(a, "one", 0644)) return err;
    return fsutil::WriteFileAtomic(b, "two", 0644);
  };
  auto check = [&](const CrashRun& run) {
    EXPECT_FALSE(fsutil::Settle(dir.path(), {{fsutil::TempForm()}}));
    EXPECT_EQ(HiddenNames(dir.path()), std::vector<std::string>{}) << "killed at " << run.killed_at;
    ::unlink(a.c_str());
    ::unlink(b.c_str());
    // Planted: a failure of the check's own process is reported here.
    if (!run.finished) {
      EXPECT_NE(run.changes, 4) << "planted at " << run.killed_at;
    }
  };
  // Asked first: where the sweep cannot run, the failure planted above is
  // never made, and the check for it below would fail the test.
  if (base::Error refused = PidSpacesRefused()) GTEST_SKIP() << refused.Text();
  base::Result<int> visited = 0;
  EXPECT_NONFATAL_FAILURE(visited = SweepCrashesRestarted(op, check, GetParam()), "planted at rename");
  ASSERT_TRUE(visited.ok()) << visited.error().Text();
  EXPECT_EQ(*visited, 4);
}

INSTANTIATE_TEST_SUITE_P(Restarts, RestartedSweep, ::testing::Values(Restart::kSameId, Restart::kIdTaken),
                         [](const auto& info) {
                           return info.param == Restart::kSameId ? "SameId" : "IdTaken";
                         });

// Two atomic replacements: each is a temporary file's write, then its rename.
TEST(CrashSweep, KillsBeforeEachChangeInTurn) {
  TempDir dir;
  const std::string a = dir.path() + "/a", b = dir.path() + "/b";
  auto op = [&]() -> base::Error {
    if (auto err = fsutil::WriteFileAtomic(a, "one", 0644)) return err;
    return fsutil::WriteFileAtomic(b, "two", 0644);
  };

  std::vector<std::string> seen;
  auto visited = SweepCrashes(op, [&](const CrashRun& run) {
    seen.push_back(run.finished ? "finished" : run.killed_at.substr(0, run.killed_at.find(' ')));
    // Whatever the step, each file is absent or whole.
    for (const auto& [path, want] : {std::pair{a, "one"}, std::pair{b, "two"}}) {
      auto got = fsutil::ReadFile(path);
      if (got.ok()) {
        EXPECT_EQ(*got, want) << path;
      }
    }
    ::unlink(a.c_str());
    ::unlink(b.c_str());
  });
  ASSERT_TRUE(visited.ok()) << visited.error().Text();
  EXPECT_EQ(*visited, 4);
  EXPECT_EQ(seen, (std::vector<std::string>{"write", "rename", "write", "rename", "finished"}));
}

// The same sweep dealt out to three workers: every point is still visited
// once, and a failure in a worker's check is a failure here.
TEST(CrashSweep, WorkersShareThePointsAndReportTheirFailures) {
  TempDir dir;
  const std::string own = dir.Sub("own");
  ASSERT_FALSE(fsutil::MkdirAll(own, 0755));
  const std::string a = own + "/a", b = own + "/b";
  auto op = [&]() -> base::Error {
    if (auto err = fsutil::WriteFileAtomic(a, "one", 0644)) return err;
    return fsutil::WriteFileAtomic(b, "two", 0644);
  };
  auto check = [&](const CrashRun& run) {
    // Planted: the crash before the second file's rename is called wrong.
    if (!run.finished) {
      EXPECT_NE(run.changes, 4) << "planted at " << run.killed_at;
    }
    ::unlink(a.c_str());
    ::unlink(b.c_str());
  };
  base::Result<int> visited = 0;
  EXPECT_NONFATAL_FAILURE(visited = SweepCrashesApart(op, check, own, 3), "planted at rename");
  ASSERT_TRUE(visited.ok()) << visited.error().Text();
  EXPECT_EQ(*visited, 4);
}

TEST(CrashSweep, ReportsTheOperationsError) {
  auto run = RunKilledAtChange([] { return base::Error::New("refused: nothing to do"); }, 0);
  ASSERT_TRUE(run.ok()) << run.error().Text();
  EXPECT_TRUE(run->finished);
  EXPECT_EQ(run->error, "refused: nothing to do");
  EXPECT_EQ(run->changes, 0);
}

// The operation runs in a child that holds its parent's kernel file
// watches: whatever it asks of them, the parent still hears of a change
// made before, so a reading the parent keeps is read again.
TEST(CrashSweep, TheChildLeavesTheParentsWatchesAlone) {
  TempDir dir;
  const std::string file = dir.Sub("watched");
  ASSERT_FALSE(fsutil::WriteFileAtomic(file, "one", 0644));
  auto w = fsutil::Watch::Open();
  if (!w.ok()) GTEST_SKIP() << "no kernel watch here: " << w.error().Text();
  // With the way to the file watched too, a check reads the queue to pass
  // over words about the way's other entries.
  if ((*w)->AddAncestors(file)) GTEST_SKIP() << "the way to the file cannot be watched here";
  ASSERT_TRUE((*w)->AddPath(file).ok());
  ASSERT_FALSE((*w)->Changed());
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);

  bool childSaw = false;
  auto run = RunKilledAtChange(
      [&] {
        childSaw = (*w)->Changed();
        return childSaw ? base::Error() : base::Error::New("the child heard nothing");
      },
      0);
  ASSERT_TRUE(run.ok()) << run.error().Text();
  EXPECT_EQ(run->error, "");
  EXPECT_TRUE((*w)->Changed()) << "the child took the parent's word of the change";
}

// The numbers of the parent's watches stay out of the child's reach: what
// the child opens never takes one, so dropping the watches there closes
// nothing of the child's (FreeBSD's fork copies no kqueue, which left its
// number free in the child).
TEST(CrashSweep, TheChildsDescriptorsOutliveTheParentsWatches) {
  TempDir dir;
  const std::string file = dir.Sub("watched");
  ASSERT_FALSE(fsutil::WriteFileAtomic(file, "one", 0644));
  auto w = fsutil::Watch::Open();
  if (!w.ok()) GTEST_SKIP() << "no kernel watch here: " << w.error().Text();
  ASSERT_TRUE((*w)->AddPath(file).ok());
  const auto held = HeldDescriptors();
  ASSERT_FALSE(held.empty());

  auto run = RunKilledAtChange(
      [&]() -> base::Error {
        // Every number free in the child up to past the parent's highest.
        std::vector<int> mine;
        for (int fd = ::fcntl(0, F_DUPFD_CLOEXEC, 0); fd >= 0; fd = ::fcntl(0, F_DUPFD_CLOEXEC, 0)) {
          mine.push_back(fd);
          if (fd > held.back()) break;
        }
        w->reset();
        for (int fd : mine) {
          if (::fcntl(fd, F_GETFD) < 0) return base::Error::New("descriptor " + std::to_string(fd) + " was closed");
        }
        return {};
      },
      0);
  ASSERT_TRUE(run.ok()) << run.error().Text();
  EXPECT_EQ(run->error, "");
}

}  // namespace
}  // namespace testsupport
