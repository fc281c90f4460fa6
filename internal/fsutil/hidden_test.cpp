/*
 * Checks how names of temporary files are written and read back, how a name's maker is judged
 * still at work or gone, and how a directory is swept of what gone makers left. A table drives the
 * parsing cases. The later tests use real files and real processes: an id whose process has ended,
 * forked children that sleep, and this process itself. Where names carry no stamp, the order of
 * steps matters, because a file's change time is weighed against the start of the process with
 * that id.
 */
#include "internal/fsutil/testing/restarted.h"
#include "internal/fsutil/hidden.h"

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <optional>
#include <unistd.h>

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "internal/fsutil/files.h"
#include "internal/proc/start/start.h"
#include "testsupport/crash.h"
#include "testsupport/tempdir.h"

namespace fsutil {
namespace {

// Has the shape of a stamp, an s and twelve characters; with eleven the cases below no longer read
// it as one. Paired with the id of a living process it plays an earlier process that had the same
// id, since the living one has a different stamp.
constexpr const char* kStamp = "s0123456789ab";

struct FormCase {
  std::string name;
  std::string form;  // "marked", "marked-earlier", "prefixed", "prefixed-earlier", "dotted"
  std::string text;
  // When false, the fields below are not looked at, so such cases leave them out.
  bool parses;
  std::string target{};
  // Stays 0 for a name that carries no process id; the test then skips making the name again.
  int64_t pid = 0;
  std::string stamp{};
  std::string token{};
  bool written = true;  // false: a form an earlier version wrote, read but no longer made
};

HiddenForm formOf(const std::string& f) {
  if (f == "marked") return HiddenForm::Marked(".tmp-");
  if (f == "marked-earlier") return HiddenForm::Marked(".new-").WithEarlierNames();
  if (f == "prefixed") return HiddenForm::Prefixed(".sync-");
  if (f == "prefixed-earlier") return HiddenForm::Prefixed(".sync-").WithEarlierNames();
  // Any other word lands here too, so a misspelt form in the table is tested as the dotted one.
  return HiddenForm::Dotted();
}

class Forms : public ::testing::TestWithParam<FormCase> {};

TEST_P(Forms, Parse) {
  const FormCase& c = GetParam();
  const HiddenForm form = formOf(c.form);
  auto parts = form.Parse(c.text);
  // Fatal on a mismatch, because the lines below read through parts, which must then hold a value.
  ASSERT_EQ(parts.has_value(), c.parses) << c.text;
  if (!parts) return;
  EXPECT_EQ(parts->target, c.target);
  EXPECT_EQ(parts->maker.pid, c.pid);
  EXPECT_EQ(parts->maker.stamp, c.stamp);
  EXPECT_EQ(parts->token, c.token);
  // A name a process makes reads back as what it was made of.
  if (c.pid > 0 && c.written) {
    // This also holds for names without a stamp: target x, id 812, an empty stamp and the token
    // s0123456789a-9 give back .x.tmp-812-s0123456789a-9.
    EXPECT_EQ(form.NameBy(c.target, {c.pid, c.stamp}, c.token), c.text);
  }
}

// The near misses show where a form ends. In .a.tmp-b.tmp-812-s0123456789ab-3 the mark that counts
// is the one before the process id, so the target is a.tmp-b. A stamp that is too short, or has no
// token after it, is not refused but becomes part of the token, with the stamp left empty. An id
// with a leading zero is refused, and a dotted name takes attempt 99 but not 100.
INSTANTIATE_TEST_SUITE_P(
    All, Forms,
    ::testing::Values(
        FormCase{"marked", "marked", ".cert.pem.tmp-812-s0123456789ab-3", true, "cert.pem", 812, kStamp, "3"},
        FormCase{"marked_earlier", "marked", ".cert.pem.tmp-812-3", true, "cert.pem", 812, "", "3"},
        FormCase{"marked_target_holding_the_mark", "marked", ".a.tmp-b.tmp-812-s0123456789ab-3", true,
                 "a.tmp-b", 812, kStamp, "3"},
        FormCase{"marked_hex_token", "marked", ".x.tmp-812-s0123456789ab-9f3a", true, "x", 812, kStamp,
                 "9f3a"},
        FormCase{"marked_not_quite_a_stamp", "marked", ".x.tmp-812-s0123456789a-9", true, "x", 812, "",
                 "s0123456789a-9"},
        FormCase{"marked_stamp_no_token", "marked", ".x.tmp-812-s0123456789ab-", true, "x", 812, "",
                 "s0123456789ab-"},
        FormCase{"marked_without_pid", "marked", ".x.tmp-9f3a", false},
        FormCase{"marked_leading_zero", "marked", ".x.tmp-0812-3", false},
        FormCase{"marked_no_token", "marked", ".x.tmp-812-", false},
        FormCase{"marked_no_target", "marked", ".tmp-812-3", false},
        FormCase{"marked_not_hidden", "marked", "x.tmp-812-3", false},
        FormCase{"marked_other_mark", "marked", ".x.new-812-3", false},
        FormCase{"earlier_name_without_pid", "marked-earlier", ".shop.new-9f3a", true, "shop", 0, "", "9f3a"},
        FormCase{"earlier_form_still_reads_makers", "marked-earlier", ".shop.new-812-s0123456789ab-9f3a",
                 true, "shop", 812, kStamp, "9f3a"},
        FormCase{"prefixed", "prefixed", ".sync-812-s0123456789ab-4", true, "", 812, kStamp, "4"},
        FormCase{"prefixed_earlier_with_pid", "prefixed", ".sync-812-4", true, "", 812, "", "4"},
        FormCase{"prefixed_digits_alone", "prefixed", ".sync-12345", false},
        FormCase{"prefixed_earlier_digits", "prefixed-earlier", ".sync-12345", true, "", 0, "", "12345"},
        FormCase{"prefixed_earlier_not_digits", "prefixed-earlier", ".sync-12a45", false},
        FormCase{"dotted", "dotted", ".rc.conf.812-s0123456789ab.0.tmp", true, "rc.conf", 812, kStamp, "0"},
        FormCase{"dotted_stamp_apart", "dotted", ".rc.conf.812.s0123456789ab.0.tmp", true, "rc.conf", 812,
                 kStamp, "0", false},
        FormCase{"dotted_two_stamps", "dotted", ".rc.conf.812-s0123456789ab.s0123456789ab.0.tmp", false},
        FormCase{"dotted_leading_zero", "dotted", ".rc.conf.0812.0.tmp", false},
        FormCase{"dotted_earlier", "dotted", ".rc.conf.812.0.tmp", true, "rc.conf", 812, "", "0"},
        FormCase{"dotted_attempt_99", "dotted", ".rc.conf.812.99.tmp", true, "rc.conf", 812, "", "99"},
        FormCase{"dotted_attempt_100", "dotted", ".rc.conf.812.100.tmp", false},
        FormCase{"dotted_no_pid", "dotted", ".rc.conf.x.0.tmp", false},
        FormCase{"dotted_stamp_no_pid", "dotted", ".rc.s0123456789ab.0.tmp", false},
        FormCase{"dotted_trailing", "dotted", ".rc.conf.812.1.tmp.x", false}),
    [](const auto& info) { return info.param.name; });

// The one maker text: written as "<pid>-<stamp>" (or the id alone) and
// read back only in that form.
TEST(MakerText, OneWriterOneReader) {
  EXPECT_EQ(MakerText({812, kStamp}), "812-s0123456789ab");
  EXPECT_EQ(MakerText({812, ""}), "812");
  // The ten digits of 4294967295, the largest unsigned 32-bit number, are still an id, while the
  // eleven of 12345678901 are refused. Zero and a leading zero are refused as well, and a dash
  // must be followed by a whole stamp.
  const std::pair<std::string, std::optional<Maker>> cases[] = {
      {"812-s0123456789ab", Maker{812, kStamp}},
      {"812", Maker{812, ""}},
      {"4294967295", Maker{4294967295, ""}},
      {"0812", std::nullopt},
      {"0", std::nullopt},
      {"12345678901", std::nullopt},
      {"812-", std::nullopt},
      {"812-s0123456789a", std::nullopt},
      {"812 s0123456789ab", std::nullopt},
      {"-s0123456789ab", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ParseMaker(text), want) << text;
  const Maker self = Self();
  // The same round trip with the stamp this process really has, not only the made-up one.
  EXPECT_EQ(ParseMaker(MakerText(self)), self);
}

// A process that runs until the test ends, started after `after` (a change
// time on the wall clock) as the rule reads its start.
struct Sleeper {
  pid_t pid = -1;
  // With the default of 0 the first child whose start can be read will do.
  explicit Sleeper(int64_t after = 0) {
    // A child whose start reads as no later than `after` is ended and another forked 2 ms on, so
    // the thousand tries wait at least two seconds in all before giving up.
    for (int tries = 0; tries < 1000; ++tries) {
      pid = ::fork();
      if (pid == 0) {
        // The child must never return from here, or it would go on running the tests as a second
        // copy of the parent. Only a signal ends it.
        for (;;) ::pause();
      }
      auto start = proc::StartOf(pid);
      if (start.ok() && start->realtimeNs > after) return;
      stop();
      ::usleep(2000);
    }
    ADD_FAILURE() << "no process started after the name";
  }
  void stop() {
    // The guard matters: kill with -1 would signal every process this one may signal, and with 0
    // its whole process group.
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // Lets the destructor call stop again without signalling an id that was already reaped and may
    // belong to another process.
    pid = -1;
  }
  ~Sleeper() { stop(); }
  // Reads the start afresh and uses it unchecked, so the sleeper must still be running.
  std::string stamp() const { return proc::Stamp(*proc::StartOf(pid)); }
};

struct stat statOf(const std::string& path) {
  // Zeroed first, so a failed lstat, which does not end the test, still returns defined values.
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

int64_t ctimeNs(const struct stat& st) {
  // Seconds are widened before the multiplication so that it is done in 64 bits: 2 s and 5 ns give
  // 2000000005.
  return static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
}

TEST(MakerGone, ByIdAndStamp) {
  testsupport::TempDir dir;
  dir.Write("name", "x");
  const struct stat st = statOf(dir.Sub("name"));
  const int ended = testsupport::EndedPid();
  Sleeper other;
  EXPECT_TRUE(MakerGone({ended, kStamp}, &st)) << "no process has the id";
  EXPECT_FALSE(MakerGone({other.pid, other.stamp()}, &st)) << "the maker runs";
  EXPECT_FALSE(MakerGone({other.pid, other.stamp()}, nullptr)) << "the stamp needs no status";
  // The id is alive but its stamp differs from the name's, so the maker was some earlier process.
  EXPECT_TRUE(MakerGone({other.pid, kStamp}, &st)) << "another program has the id now";
  EXPECT_TRUE(MakerGone({0, ""}, &st)) << "a name without a process id";
  const Maker self = Self();
  ASSERT_EQ(self.pid, ::getpid());
  ASSERT_TRUE(proc::IsStamp(self.stamp));
  EXPECT_FALSE(MakerGone(self, &st)) << "this process's own";
  EXPECT_TRUE(MakerGone({self.pid, kStamp}, &st)) << "an earlier process with this id";
}

TEST(MakerGone, EarlierNamesByTheirChangeTime) {
  testsupport::TempDir dir;
  dir.Write("name", "x");
  const struct stat st = statOf(dir.Sub("name"));
  // The test's parent started before the name was made; this sleeper after.
  Sleeper later(ctimeNs(st));
  // No stamp to compare here, so time decides: the parent was already running when the file last
  // changed and may have made it.
  EXPECT_FALSE(MakerGone({::getppid(), ""}, &st)) << "changed since its maker started";
  EXPECT_TRUE(MakerGone({later.pid, ""}, &st)) << "changed before the process with its id started";
  EXPECT_FALSE(MakerGone({later.pid, ""}, nullptr)) << "its age unknown, a running id keeps it";
  EXPECT_TRUE(MakerGone({testsupport::EndedPid(), ""}, nullptr));
  // This process's own id: the same question of its own start.
  EXPECT_FALSE(MakerGone({::getpid(), ""}, &st));
}

TEST(MakerGone, ARestartTakesANewStamp) {
  testsupport::TempDir dir;
  const Maker before = Self();
  // Written before the restart below, so that its change time is older than the start this process
  // then reports.
  dir.Write("name", "x");
  const struct stat st = statOf(dir.Sub("name"));
  EXPECT_FALSE(MakerGone(before, &st));
  EXPECT_FALSE(MakerGone({before.pid, ""}, &st));
  fsutil::testing::TreatAsRestarted();
  const Maker after = Self();
  // The id stays the same, so only the stamp can tell the two apart.
  EXPECT_EQ(after.pid, before.pid);
  EXPECT_NE(after.stamp, before.stamp);
  EXPECT_TRUE(MakerGone(before, &st)) << "made by the process before the restart";
  EXPECT_TRUE(MakerGone({before.pid, ""}, &st)) << "an earlier name older than the restart";
  EXPECT_FALSE(MakerGone(after, &st));
  EXPECT_NE(NewToken(), NewToken());
}

TEST(Settle, RemovesOnlyLeftoversOfItsRules) {
  testsupport::TempDir dir;
  const int ended = testsupport::EndedPid();
  // Must start before the files are written: its name without a stamp is kept only because the
  // file changed after this start.
  Sleeper running;
  const Maker self = Self();
  const HiddenForm tmp = HiddenForm::Marked(".tmp-");
  const std::string earlierHere =
      tmp.NameBy("a", {self.pid, kStamp}, "7");  // an earlier process with this id
  // Made in this process's own name, so it is kept now and goes only after the restart further
  // down.
  const std::string mine = tmp.Name("a", "8");
  const std::vector<std::string> gone = {
      tmp.NameBy("a", {ended, kStamp}, "1"),
      fmt::format(".a.tmp-{}-1", ended),  // the earlier form
      earlierHere,
      tmp.NameBy("a", {running.pid, kStamp}, "2"),  // its id is another program's now
      fmt::format(".fleet-term-{}-{}-2", ended, kStamp),
  };
  const std::vector<std::string> kept = {
      tmp.NameBy("a", {running.pid, running.stamp()}, "1"),  // at work in another process
      fmt::format(".a.tmp-{}-1", running.pid),               // the earlier form, made since it started
      mine,                                                  // at work here
      tmp.NameBy("other", {ended, kStamp}, "1"),             // a target that is not ours
      fmt::format(".a.new-{}-1", ended),                     // a form that is not named
      ".a.tmp-1",                                            // no process id: not ours to judge
      ".fleet-term-99",
      ".profile",
  };
  // The earlier-form name of the running process is made after its start.
  for (const auto& n : gone) dir.Write(n, "x");
  for (const auto& n : kept) dir.Write(n, "x");
  // Only regular files go: a link or directory named like a temporary is
  // nothing the writer makes.
  ASSERT_EQ(::symlink("/etc/passwd", dir.Sub(tmp.NameBy("a", {ended, kStamp}, "5")).c_str()), 0);
  dir.Mkdir(tmp.NameBy("a", {ended, kStamp}, "6"));
  // The first rule takes only names whose target is a, which is why the one for other stays. The
  // second has no such test.
  const std::vector<SettleRule> rules = {
      {HiddenForm::Marked(".tmp-"), [](std::string_view t) { return t == "a"; }},
      {HiddenForm::Prefixed(".fleet-term-")},
  };
  std::vector<std::string> removed;
  ASSERT_FALSE(Settle(dir.path(), rules, &removed));
  std::vector<std::string> wantRemoved;
  for (const auto& n : gone) wantRemoved.push_back(dir.Sub(n));
  // Both lists are sorted because the order in which a directory's entries come is not fixed.
  std::sort(removed.begin(), removed.end());
  std::sort(wantRemoved.begin(), wantRemoved.end());
  EXPECT_EQ(removed, wantRemoved);
  auto want = kept;
  want.push_back(tmp.NameBy("a", {ended, kStamp}, "5"));
  want.push_back(tmp.NameBy("a", {ended, kStamp}, "6"));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(testsupport::HiddenNames(dir.path()), want);

  // The next start of this process takes its names for an earlier one's.
  fsutil::testing::TreatAsRestarted();
  removed.clear();
  ASSERT_FALSE(Settle(dir.path(), rules, &removed));
  // Only the name made here goes. The sleeper's names stay, as its id and start did not change.
  EXPECT_EQ(removed, std::vector<std::string>{dir.Sub(mine)});
  removed.clear();
  // A further pass finds nothing left to do, so settling can be repeated.
  ASSERT_FALSE(Settle(dir.path(), rules, &removed));
  EXPECT_TRUE(removed.empty());
  // A directory that does not exist is no error either.
  EXPECT_FALSE(Settle(dir.Sub("missing"), rules));
  dir.Write("file", "x");
  EXPECT_FALSE(Settle(dir.Sub("file"), rules)) << "no directory, nothing to settle";
}

// A leftover can be settled otherwise than removed (an entry set aside goes
// back), and links are leftovers of their own kind.
TEST(Settle, RulesOfTheirOwnKindAndDeed) {
  testsupport::TempDir dir;
  const int ended = testsupport::EndedPid();
  const HiddenForm link = HiddenForm::Marked(".new-");
  const HiddenForm old = HiddenForm::Marked(".old-");
  // The link points nowhere, so it has to be judged as a link and not by what it leads to.
  ASSERT_EQ(::symlink("/nowhere", dir.Sub(link.NameBy("x", {ended, kStamp}, "1")).c_str()), 0);
  dir.Write(link.NameBy("y", {ended, kStamp}, "1"), "a file is no link");
  dir.Mkdir(old.NameBy("entry", {ended, kStamp}, "2"));
  std::vector<std::string> seen;
  std::vector<std::string> removed;
  ASSERT_FALSE(Settle(dir.path(),
                      {{link, {}, Leftover::kLink},
                       {old,
                        {},
                        Leftover::kDir,
                        [&](int d, const std::string& name, const std::string& path,
                            const HiddenForm::Parts& parts) -> base::Error {
                          seen.push_back(path);
                          // Takes the entry back to the target read from its hidden name, here
                          // entry, within the same open directory.
                          return RenameAt(d, name, d, parts.target, parts.target, "put back");
                        }}},
                      &removed));
  EXPECT_EQ(seen, std::vector<std::string>{dir.Sub(old.NameBy("entry", {ended, kStamp}, "2"))});
  // Holds the link alone: the directory its rule put back does not count as removed.
  EXPECT_EQ(removed, std::vector<std::string>{dir.Sub(link.NameBy("x", {ended, kStamp}, "1"))});
  EXPECT_TRUE(Exists(dir.Sub("entry")));
  EXPECT_EQ(testsupport::HiddenNames(dir.path()),
            std::vector<std::string>{link.NameBy("y", {ended, kStamp}, "1")});
}

TEST(Settle, WorkingDirectoriesGoWhole) {
  testsupport::TempDir dir;
  const int ended = testsupport::EndedPid();
  const std::string work = HiddenForm::Marked(".new-").NameBy("shop", {ended, kStamp}, "9f3a");
  dir.Write(work + "/key.pem", "secret", 0600);
  dir.Write(work + "/sub/deeper", "x");
  ASSERT_EQ(::symlink("/etc", dir.Sub(work + "/link").c_str()), 0);
  dir.Write(fmt::format(".file.new-{}-1", ended), "a file is no working directory");
  // Goes only because the rule below reads earlier names; a name without an id has no maker that
  // could still be at work.
  dir.Mkdir(".old.new-abc");  // an earlier form, without a process id
  dir.Mkdir("shop");
  ASSERT_FALSE(Settle(dir.path(), {{HiddenForm::Marked(".new-").WithEarlierNames(), {}, Leftover::kDir}}));
  // The file's maker has ended too, but the rule is for directories, so its kind keeps it.
  EXPECT_EQ(testsupport::HiddenNames(dir.path()),
            std::vector<std::string>{fmt::format(".file.new-{}-1", ended)});
  EXPECT_TRUE(Exists(dir.Sub("shop")));
  EXPECT_TRUE(Exists("/etc/passwd")) << "a link inside is removed, never followed";
}

}  // namespace
}  // namespace fsutil
