
/*
 * Tests enabling and disabling against a throwaway root directory laid out like a real system. The
 * table-driven test writes each case's files, calls SetEnabled on service foo, and compares the
 * error, the reported Change and the resulting file contents. The crash test kills the same edit
 * part way, settles, and checks that the service still reads sensibly.
 */
#include <gtest/gtest.h>

#include "host/rcd/testing/layout.h"
#include "testsupport/crash.h"
#include "testsupport/tempdir.h"

namespace rcd {
namespace {

// One row of the table. Rows that expect a refusal leave after and want at their defaults, which
// asserts that no listed file changed and that the reported Change stayed empty.
struct Case {
  std::string name;
  std::string script;                        // body of etc/rc.d/foo
  std::map<std::string, std::string> files;  // path under the root -> contents, before
  bool enable;
  std::string wantErr;  // "%r" stands for the root
  std::map<std::string, std::string>
      after{};    // path -> contents afterwards (files not named stay as they were)
  Change want{};  // File under the root
};

// Replaces each "%r" with the temporary root, whose path is known only at run time. The search
// restarts from the front after each replacement, so the root itself must not contain "%r" or the
// loop would not end.
std::string rooted(std::string s, const std::string& root) {
  for (size_t at; (at = s.find("%r")) != std::string::npos;) s.replace(at, 2, root);
  return s;
}

class SetEnabled : public testing::TestWithParam<Case>, public TestLayout {};

TEST_P(SetEnabled, WritesTheFileRcObeys) {
  const auto& c = GetParam();
  script("etc/rc.d/foo", c.script);
  // A path can also force a directory into being: writing etc/rc.conf.local/x makes
  // etc/rc.conf.local a directory, which is how unreadable_local gets a settings file that fails
  // to load.
  for (const auto& [path, text] : c.files) root.Write(path, text);
  Change got;
  base::Made made;
  base::Error err = system().SetEnabled("foo", c.enable, got, made);
  EXPECT_EQ(err.Text(), rooted(c.wantErr, root.path()));
  Change want = c.want;
  // Cases give File as a path from the root, such as /etc/rc.conf, while SetEnabled reports it
  // with the temporary root in front. An empty File stays empty, as refusals expect.
  if (!want.File.empty()) want.File = root.path() + want.File;
  EXPECT_EQ(got.Rcvar, want.Rcvar);
  EXPECT_EQ(got.File, want.File);
  EXPECT_EQ(got.Was, want.Was);
  EXPECT_EQ(got.Enabled, want.Enabled);
  EXPECT_EQ(got.Changed, want.Changed);
  // Files that a case does not name in after must keep their exact text, which catches an edit
  // landing in the wrong file.
  for (const auto& [path, text] : c.files) {
    auto it = c.after.find(path);
    EXPECT_EQ(root.Read(path), it == c.after.end() ? text : it->second) << path;
  }
  // Covers files the edit creates, which the loop above misses because they are not in c.files;
  // creates_rc_conf starts with none at all.
  for (const auto& [path, text] : c.after) EXPECT_EQ(root.Read(path), text) << path;
  // A setting that was already right must not be recorded as a change, so the count follows
  // Changed and not the success of the call.
  EXPECT_EQ(made.Changes.size(), got.Changed ? 1u : 0u);
  EXPECT_TRUE(made.Warnings.empty());
}

const std::string kFoo = "name=foo\nrcvar=foo_enable\n";

// Changed speaks of the file's text, not of the service's state. In quotes_a_bare_value,
// foo_enable=YES becomes foo_enable="YES", so Was and Enabled are both true and Changed is true as
// well. In already_so_in_the_last_file, rc.conf.local already says "NO" and overrides the "YES" in
// rc.conf, so nothing is written and Changed is false.
INSTANTIATE_TEST_SUITE_P(
    Rcd, SetEnabled,
    testing::Values(
        Case{"appends_to_rc_conf",
             kFoo,
             {{"etc/defaults/rc.conf", "foo_enable=\"NO\"\n"}, {"etc/rc.conf", "hostname=\"box\"\n"}},
             true,
             "",
             {{"etc/rc.conf", "hostname=\"box\"\nfoo_enable=\"YES\"\n"}},
             {"foo_enable", "/etc/rc.conf", false, true, true}},
        Case{"creates_rc_conf",
             kFoo,
             {},
             true,
             "",
             {{"etc/rc.conf", "foo_enable=\"YES\"\n"}},
             {"foo_enable", "/etc/rc.conf", false, true, true}},
        Case{"already_so_in_the_last_file",
             kFoo,
             {{"etc/rc.conf", "foo_enable=\"YES\"\n"}, {"etc/rc.conf.local", "foo_enable=\"NO\"\n"}},
             false,
             "",
             {},
             {"foo_enable", "/etc/rc.conf.local", false, false, false}},
        Case{"rewrites_the_last_file",
             kFoo,
             {{"etc/rc.conf", "foo_enable=\"YES\"\n"},
              {"etc/rc.conf.local", "# local\nfoo_enable=\"NO\" # off\n"}},
             true,
             "",
             {{"etc/rc.conf.local", "# local\nfoo_enable=\"YES\" # off\n"}},
             {"foo_enable", "/etc/rc.conf.local", false, true, true}},
        Case{"own_settings_file",
             kFoo,
             {{"etc/rc.conf", "foo_enable=NO\n"}, {"usr/local/etc/rc.conf.d/foo", "foo_enable=NO\n"}},
             true,
             "",
             {{"usr/local/etc/rc.conf.d/foo", "foo_enable=\"YES\"\n"}},
             {"foo_enable", "/usr/local/etc/rc.conf.d/foo", false, true, true}},
        Case{"quotes_a_bare_value",
             kFoo,
             {{"etc/rc.conf", "foo_enable=YES\n"}},
             true,
             "",
             {{"etc/rc.conf", "foo_enable=\"YES\"\n"}},
             {"foo_enable", "/etc/rc.conf", true, true, true}},
        Case{"no_rcvar",
             "name=foo\n",
             {},
             true,
             "foo has no enable setting to change: the script declares no rcvar, so rc runs it whenever its "
             "turn comes"},
        Case{"computed_rcvar",
             "rcvar=$(x)\n",
             {},
             true,
             "foo has no enable setting to change: the script computes its rcvar; whether it is enabled was "
             "not read"},
        Case{"rc_conf_files",
             kFoo,
             {{"etc/rc.conf", "rc_conf_files=\"/a /b\"\n"}},
             true,
             "foo_enable was not changed: %r/etc/rc.conf sets rc_conf_files, so rc reads files this does "
             "not, and which one decides is not known; edit it by hand"},
        Case{"unreadable_local",
             kFoo,
             {{"etc/rc.conf", "foo_enable=NO\n"}, {"etc/rc.conf.local/x", ""}},
             true,
             "foo_enable was not changed: %r/etc/rc.conf.local could not be read, so which file decides is "
             "not known: %r/etc/rc.conf.local: is a directory, not a regular file"},
        Case{"computed_last",
             kFoo,
             {{"etc/rc.conf", "foo_enable=YES\nfoo_enable=\"${x}\"\n"}},
             false,
             "%r/etc/rc.conf: rc.conf: foo_enable on line 2: the value is computed by the shell; edit it by "
             "hand"}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// Enabling a service, killed at each file-system step of the edit of the
// file rc obeys for it; after the catalogue settles, as the agent does at
// start, the service reads as it was or as asked, and no temporary file of
// the edit is left in either settings place.
TEST(SetEnabledCrash, ServiceReadsAsBeforeOrAsAsked) {
  // The two rounds cover both places a setting can live: the main file, and the service's own file
  // in a separate directory, which wins over rc.conf.
  for (const std::string file : {"etc/rc.conf", "etc/rc.conf.d/foo"}) {
    SCOPED_TRACE(file);
    TestLayout l;
    l.script("etc/rc.d/foo", kFoo);
    auto setUp = [&] {
      l.root.Write("etc/rc.conf", "hostname=h\n");
      // In the first round this replaces the hostname line just written, because both paths are
      // etc/rc.conf; in the second, rc.conf keeps only the hostname and does not mention foo.
      l.root.Write(file, "# settings\nfoo_enable=NO\n");
    };
    setUp();
    auto visited = testsupport::SweepCrashes(
        [&] {
          // Declared inside the callback so that each run starts with empty results.
          Change ch;
          base::Made made;
          return l.system().SetEnabled("foo", true, ch, made);
        },
        [&](const testsupport::CrashRun& run) {
          SCOPED_TRACE(run.finished ? "finished" : "killed at " + run.killed_at);
          if (run.finished) {
            EXPECT_EQ(run.error, "");
          }
          // An Error tests true when it holds a failure, so this requires settling to succeed
          // after each interruption.
          EXPECT_FALSE(l.system().Settle());
          // Leftover temporary files would show up as hidden names. Both directories are checked
          // in both rounds, whichever one holds the edited file.
          EXPECT_EQ(testsupport::HiddenNames(l.root.Sub("etc")), std::vector<std::string>{});
          EXPECT_EQ(testsupport::HiddenNames(l.root.Sub("etc/rc.conf.d")), std::vector<std::string>{});
          auto s = l.system().Get("foo");
          ASSERT_TRUE(s.ok()) << s.error().Text();
          // Only a run that reached its end has to read as enabled; a killed one may show either
          // state.
          if (run.finished) {
            EXPECT_TRUE(s->Enabled);
          }
          // Even after a kill, the setting must still come from the edited file, so losing that
          // file or its assignment fails here.
          EXPECT_EQ(s->EnabledFrom, l.root.Sub(file));
          const std::string text = l.root.Read(file);
          // Only the complete old text or the complete new text is accepted, which rules out a
          // truncated or half-written file.
          EXPECT_TRUE(text == "# settings\nfoo_enable=NO\n" || text == "# settings\nfoo_enable=\"YES\"\n") << text;
          // Puts the old NO back for the next run; with YES already in place, the edit would have
          // nothing to write and no step to interrupt.
          setUp();
        });
    ASSERT_TRUE(visited.ok()) << visited.error().Text();
    // Guards against a sweep that passes because it hardly interrupted anything.
    EXPECT_GE(*visited, 2);
  }
}

}  // namespace
}  // namespace rcd
