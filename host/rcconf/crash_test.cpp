// An rc.conf edit killed at each file-system step, then the next start's
// settling: the file parses and holds either the old or the new value, and
// no temporary file of the interrupted edit is left beside it.
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "host/rcconf/rcconf.h"
#include "internal/fsutil/files.h"
#include "internal/fsutil/hidden.h"
#include "internal/fsutil/testing/restarted.h"
#include "testsupport/crash.h"
#include "testsupport/tempdir.h"

namespace rcconf {
namespace {

struct Case {
  std::string name;
  std::string before;  // the file's bytes; empty: the file is missing
  bool leftover;       // a temporary of an ended agent lies beside it
};

class EditCrash : public ::testing::TestWithParam<Case> {};

TEST_P(EditCrash, FileHoldsOldOrNewValueAndNoTemporaryRemains) {
  const Case& c = GetParam();
  testsupport::TempDir dir;
  const std::string path = dir.Sub("etc/rc.conf");
  const std::string leftover = dir.Sub(fmt::format("etc/.rc.conf.{}.0.tmp", testsupport::EndedPid()));
  auto setUp = [&] {
    ::unlink(path.c_str());
    if (!c.before.empty()) dir.Write("etc/rc.conf", c.before);
    if (c.leftover) dir.Write(fmt::format("etc/{}", fsutil::Base(leftover)), "sshd_ena");
  };
  dir.Write("etc/hosts", "127.0.0.1 localhost\n");
  setUp();
  const std::string old = c.before.empty() ? "" : "NO";

  int runs = 0;
  auto visited = testsupport::SweepCrashes(
      [&] {
        base::Made made;
        return Update(path, [](File& f) { return f.Set("sshd_enable", "YES"); }, made).error();
      },
      [&](const testsupport::CrashRun& run) {
        SCOPED_TRACE(run.finished ? "finished" : "killed at " + run.killed_at);
        ++runs;
        if (run.finished) {
          EXPECT_EQ(run.error, "");
        }
        EXPECT_FALSE(Settle(path));
        EXPECT_EQ(testsupport::HiddenNames(dir.Sub("etc")), std::vector<std::string>{});
        auto f = Load(path);
        ASSERT_TRUE(f.ok()) << f.error().Text();
        auto v = f->Lookup("sshd_enable");
        std::string got = v ? v->Text : "";
        if (run.finished) {
          EXPECT_EQ(got, "YES");
        } else {
          EXPECT_TRUE(got == old || got == "YES") << got;
        }
        if (!c.before.empty()) {
          // What the edit does not touch comes back byte for byte.
          auto bytes = fsutil::ReadFile(path);
          ASSERT_TRUE(bytes.ok());
          EXPECT_TRUE(bytes->starts_with("# rc.conf\nhostname=\"h\"\n")) << *bytes;
        }
        setUp();
      });
  ASSERT_TRUE(visited.ok()) << visited.error().Text();
  EXPECT_GE(*visited, 2);
  EXPECT_EQ(runs, *visited + 1);
}

INSTANTIATE_TEST_SUITE_P(
    RcConf, EditCrash,
    ::testing::Values(Case{"existing_file", "# rc.conf\nhostname=\"h\"\nsshd_enable=\"NO\"\n", false},
                      Case{"missing_file", "", false},
                      Case{"after_an_earlier_crash", "# rc.conf\nhostname=\"h\"\nsshd_enable=\"NO\"\n", true}),
    [](const auto& info) { return info.param.name; });

// Settling removes only leftovers: temporaries of a running agent, other
// hidden files and temporaries of other files stay.
TEST(Settle, RemovesOnlyLeftoversOfEndedUpdates) {
  testsupport::TempDir dir;
  const int ended = testsupport::EndedPid();
  const std::string running = std::to_string(::getppid());
  const std::vector<std::string> gone = {
      fmt::format(".rc.conf.{}.0.tmp", ended),
      fmt::format(".rc.conf.{}.99.tmp", ended),
      fmt::format(".rc.conf.{}.3.tmp", ::getpid()),
  };
  const std::vector<std::string> kept = {
      ".rc.conf." + running + ".0.tmp",       // an update under way in another agent
      fmt::format(".rc.conf.local.{}.0.tmp", ended),  // another file's
      fmt::format(".rc.conf.{}.100.tmp", ended),      // no attempt number of ours
      fmt::format(".rc.conf.{}.1.tmp.x", ended),
      ".rc.conf.x.0.tmp",
      ".profile",
  };
  for (const auto& n : gone) dir.Write("etc/" + n, "x");
  for (const auto& n : kept) dir.Write("etc/" + n, "x");
  // The temporary of this process's id stands for one an earlier process
  // with the same id left: this process counts as started after it.
  fsutil::testing::TreatAsRestarted();
  EXPECT_FALSE(Settle(dir.Sub("etc/rc.conf")));
  auto left = testsupport::HiddenNames(dir.Sub("etc"));
  auto want = kept;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(left, want);

  // In a directory of per-service files every file's leftovers go.
  dir.Write(fmt::format("etc/rc.conf.d/.sshd.{}.0.tmp", ended), "x");
  dir.Write("etc/rc.conf.d/.sshd." + running + ".0.tmp", "x");
  EXPECT_FALSE(SettleDir(dir.Sub("etc/rc.conf.d")));
  EXPECT_EQ(testsupport::HiddenNames(dir.Sub("etc/rc.conf.d")), std::vector<std::string>{".sshd." + running + ".0.tmp"});
  EXPECT_FALSE(SettleDir(dir.Sub("etc/missing.d")));
}

}  // namespace
}  // namespace rcconf
