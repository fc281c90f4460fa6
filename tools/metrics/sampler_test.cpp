/*
 * Runs startUsage and stopUsage against a scripted source and checks what is sampled, which
 * history file appears and how often the tick source is stopped. The running recorder is shared by
 * the whole process, so the tests rely on the fixture to stop it after each of them.
 */
#include "tools/metrics/sampler.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "host/usage/testing/recorder.h"
#include "testsupport/tempdir.h"

namespace tools::metrics {
namespace {

using namespace std::chrono_literals;

// The environment startUsage builds with, under the test's hand: a scripted
// source, a clock moved by hand and ticks posted by the test.
class Sampler : public testing::Test {
 protected:
  // The stop function made by env() captures the fixture, so the recorder must be stopped before
  // the fixture is destroyed.
  void TearDown() override { stopUsage(); }

  UsageEnv env() {
    // ticks is replaced at each call, so it belongs to the newest environment; the source and the
    // clock are shared by all of them.
    ++made;
    ticks = std::make_shared<usage::Ticks>();
    return UsageEnv{src, clock.fn(), ticks, [this] { ++stopped; }};
  }

  std::shared_ptr<usage::testing::FakeSource> src = usage::testing::healthySource();
  usage::testing::FakeClock clock;
  usage::testing::LogLines log;
  std::shared_ptr<usage::Ticks> ticks;
  int made = 0;
  int stopped = 0;
  testsupport::TempDir dir;
};

TEST_F(Sampler, StartsWithOneSampleAndSavesWhenStopped) {
  auto rec = startUsage(env(), dir.Sub("state"), log.fn());
  ASSERT_TRUE(rec->Now().ok()) << "the first sample is taken as it starts";

  clock.advance(10s);
  src->advance(100);
  ticks->Post();
  // Without this wait the stop could come before the posted tick is taken, and the time checked
  // below would still be that of the first sample.
  ticks->AwaitTaken(1);
  stopUsage();
  EXPECT_EQ(stopped, 1);
  auto n = rec->Now();
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n->At, usage::testing::kStart.UnixMilli() + 10000)
      << "the posted tick was sampled before the stop";

  struct stat st {};
  ASSERT_EQ(::stat(dir.Sub("state/usage-history").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  auto lines = log.take();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "usage: history saved to " + dir.Sub("state") + "/usage-history");

  stopUsage();  // nothing runs any more: no second save
  EXPECT_TRUE(log.take().empty());
  EXPECT_EQ(stopped, 1);
}

TEST_F(Sampler, StartingAgainStopsAndSavesTheOneBefore) {
  auto first = startUsage(env(), dir.Sub("a"), log.fn());
  auto second = startUsage(env(), dir.Sub("b"), log.fn());
  EXPECT_NE(first, second);
  EXPECT_EQ(made, 2);
  EXPECT_EQ(stopped, 1);
  struct stat st {};
  EXPECT_EQ(::stat(dir.Sub("a/usage-history").c_str(), &st), 0);
  // The second recorder is still running, so its history has not been saved yet.
  EXPECT_NE(::stat(dir.Sub("b/usage-history").c_str(), &st), 0);
}

TEST_F(Sampler, AnUnavailableSourceIsNeverStartedNorClosed) {
  src->down = base::Error::New("usage metrics are not available here");
  auto rec = startUsage(env(), dir.Sub("state"), log.fn());
  EXPECT_EQ(stopped, 1) << "its ticks are stopped at once";
  EXPECT_EQ(rec->Now().error().Text(), "usage metrics are not available here");
  EXPECT_EQ(log.take(),
            std::vector<std::string>{"usage: no history is kept: usage metrics are not available here"});
  // The unstarted recorder was never put in the slot, so this stop finds nothing and the count
  // stays at 1.
  stopUsage();
  EXPECT_TRUE(log.take().empty());
  EXPECT_EQ(stopped, 1);
}

}  // namespace
}  // namespace tools::metrics
