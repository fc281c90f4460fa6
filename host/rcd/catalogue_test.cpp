/*
 * Checks what a System reports of services by building small FreeBSD-like trees in a temporary
 * root and calling List and Get on them. TestLayout supplies the root, the writers of scripts and
 * services, and the set of process ids that count as alive, so a test controls both the files and
 * the processes. The first half covers single answers: which scripts count, how a service's
 * enablement is settled and what its pidfile says. The second half changes a tree between calls on
 * one System, because List keeps its readings, and uses the reading counters to tell a kept answer
 * from a fresh one. Those tests set old times on the tree first, since files just written are read
 * again at every call.
 */
#include <fstream>
#include <functional>
#include <unistd.h>

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "host/rcd/internal.h"
#include "host/rcd/testing/layout.h"

namespace rcd {
namespace {

// Gives a pointer into list, so the list must outlive it, and null when no service has that name.
// It matches Name, the script's file name, not the name the script declares.
const Service* byName(const std::vector<Service>& list, const std::string& name) {
  for (const auto& s : list) {
    if (s.Name == name) return &s;
  }
  return nullptr;
}

// GoogleTest builds a new fixture for each test, so the tree and the set of live processes start
// afresh every time.
class Catalogue : public testing::Test, public TestLayout {};

TEST_F(Catalogue, NeedsOneScriptDirectory) {
  System sys = system();
  // Mirrors the text of scriptDirs: the cause, then every script directory of the layout in order,
  // joined with a comma.
  std::string want = "services are not available: none of " + root.Sub("etc/rc.d") + ", " +
                     root.Sub("usr/local/etc/rc.d") + " exists";
  EXPECT_EQ(sys.List().error().Text(), want);
  // Get reaches the same text by another way: find asks Available on each call, while List returns
  // the error held in its kept reading.
  EXPECT_EQ(sys.Get("sshd").error().Text(), want);
  EXPECT_TRUE(sys.Get("sshd").error().Is(ErrUnavailable));

  // Kept while nothing changes, and seen to end when a directory comes or
  // goes.
  root.Mkdir("usr/local/etc");
  // Without old times the reading would not be kept, and the comparison of counters below would
  // fail.
  testsupport::AgeTree(root.path(), {1700000000, 0});
  EXPECT_EQ(sys.List().error().Text(), want);
  // Taken after a listing of the aged tree, so that only the next call can move the counter.
  const uint64_t readings = sys.Readings();
  EXPECT_EQ(sys.List().error().Text(), want);
  EXPECT_EQ(sys.Readings(), readings);

  // One directory is enough: etc/rc.d is still missing and simply adds no services.
  service("usr/local/etc/rc.d", "nginx");
  auto list = sys.List();
  ASSERT_TRUE(list.ok()) << list.error().Text();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Path, root.Sub("usr/local/etc/rc.d/nginx"));

  ASSERT_EQ(::unlink(root.Sub("usr/local/etc/rc.d/nginx").c_str()), 0);
  ASSERT_EQ(::rmdir(root.Sub("usr/local/etc/rc.d").c_str()), 0);
  EXPECT_EQ(sys.List().error().Text(), want);
}

TEST_F(Catalogue, ListsScriptsOnceAndSkipsWhatIsNoScript) {
  // Both directories hold sshd. readAll goes through them in layout order and remembers names it
  // has taken, so the copy in etc/rc.d is listed and the second is passed over.
  service("etc/rc.d", "sshd");
  service("usr/local/etc/rc.d", "sshd");
  script("etc/rc.d/nginx", "name=nginx\n", 0644);  // not executable: the local one counts
  // A name is remembered only once its file has proved to be a script, so the plain nginx above
  // does not hide this one.
  service("usr/local/etc/rc.d", "nginx");
  script("etc/rc.d/plain", "name=plain\n", 0644);
  root.Mkdir("etc/rc.d/adir");
  // A leading dot or a blank rules the name out, whatever the file holds.
  script("etc/rc.d/.hidden", "");
  script("etc/rc.d/with blank", "");
  root.Write("outside", "#!/bin/sh\n", 0755);
  // Both this link and the next lead to the same executable outside the script directory, one by
  // an absolute path and one by climbing, and neither is listed. The alias link, whose target lies
  // beside it, is.
  ASSERT_EQ(::symlink(root.Sub("outside").c_str(), root.Sub("etc/rc.d/escape").c_str()), 0);
  ASSERT_EQ(::symlink("../../outside", root.Sub("etc/rc.d/climb").c_str()), 0);
  ASSERT_EQ(::symlink("sshd", root.Sub("etc/rc.d/alias").c_str()), 0);
  // The length is given because the text holds NUL bytes: 1 + 3 + 3 = 7. The literal is split
  // after \x7f because a hex escape takes every hex digit that follows and would swallow the E.
  root.Write("etc/rc.d/compiled",
             std::string("\x7f"
                         "ELF\0\0\0",
                         7),
             0755);

  auto list = system().List();
  ASSERT_TRUE(list.ok()) << list.error().Text();
  std::vector<std::string> names;
  for (const auto& s : *list) names.push_back(s.Name + " " + s.Path.substr(root.path().size()));
  EXPECT_EQ(names, (std::vector<std::string>{"alias /etc/rc.d/alias", "compiled /etc/rc.d/compiled",
                                             "nginx /usr/local/etc/rc.d/nginx", "sshd /etc/rc.d/sshd"}));
  // A script that fails to read for a reason other than not being a script still gets an entry. It
  // carries only its names, path and note, so Running and Enabled keep their defaults.
  const Service* compiled = byName(*list, "compiled");
  ASSERT_NE(compiled, nullptr);
  EXPECT_EQ(compiled->Running, "unknown");
  EXPECT_FALSE(compiled->Enabled);
  EXPECT_EQ(compiled->Note,
            "the script could not be read: rc.conf: the file contains a NUL byte; it is not text");
  // The link's own name becomes Name, while ScriptName comes from the declaration in the file it
  // leads to.
  EXPECT_EQ(byName(*list, "alias")->ScriptName, "sshd");
}

TEST_F(Catalogue, AScriptThatCannotBeOpenedIsListedWithANote) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to make a script only root can read and then give root up";
  service("etc/rc.d", "sshd");
  // Mode 0711 leaves others the execute bit but not the read bit, so the file still counts as a
  // script and it is the opening that fails.
  ASSERT_EQ(::chmod(root.Sub("etc/rc.d/sshd").c_str(), 0711), 0);
  // The child must be able to walk into the temporary root, or the failure would come from the
  // directory rather than from the script.
  ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
  System sys = system();
  // Give root up in a child, which answers through its exit status.
  pid_t pid = ::fork();
  // The child leaves through _exit on every path, so it runs no destructors or exit handlers of
  // the test program, which could remove the tree under the parent. Status 3 means root was not
  // given up, 4 that the listing was wrong, 5 that the note was.
  if (pid == 0) {
    // The group goes first: once the user id is changed the process may no longer change its
    // group.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    auto list = sys.List();
    if (!list || list->size() != 1) ::_exit(4);
    ::_exit((*list)[0].Note == "the script could not be read: open sshd: permission denied" ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // An exit status means something only when the child ended by exiting, not by a signal.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(Catalogue, BoundsTheEntriesOfADirectory) {
  root.Mkdir("etc/rc.d");
  // None of these files is executable, yet each one counts: the limit is on directory entries, not
  // on scripts. Exactly 4096 pass, and one more makes the whole listing an error instead of a
  // shortened list.
  for (int i = 0; i < 4096; ++i) root.Write(fmt::format("etc/rc.d/e{}", i), "", 0644);
  EXPECT_TRUE(system().List().ok());
  root.Write("etc/rc.d/one-more", "", 0644);
  EXPECT_EQ(system().List().error().Text(),
            root.Sub("etc/rc.d") + " holds more than 4096 entries; it is not read");
}

TEST_F(Catalogue, Get) {
  service("usr/local/etc/rc.d", "nginx");
  System sys = system();
  auto s = sys.Get("nginx");
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_EQ(s->Description, "the nginx service");
  EXPECT_EQ(s->Rcvar, "nginx_enable");

  // The error wraps ErrNoSuchService, so callers can test for it with Is and need not compare the
  // text, which names every directory searched.
  base::Error missing = sys.Get("foo").error();
  EXPECT_TRUE(missing.Is(ErrNoSuchService));
  EXPECT_EQ(missing.Text(), "no such service: foo is not a script in " + root.Sub("etc/rc.d") + " or " +
                                root.Sub("usr/local/etc/rc.d"));
  // CheckName comes first in find, so an empty name or one with a path in it is refused before it
  // is joined to any directory.
  EXPECT_EQ(sys.Get("").error().Text(), "name: which service? Take a name from host.service_list");
  EXPECT_EQ(sys.Get("../x").error().Text(),
            "name: \"../x\" is not a service name; take one from host.service_list");
}

// One row of the table below: the files to write and the enablement Get must report for the
// service foo.
struct EnableCase {
  std::string name;
  std::string script;                        // the body of etc/rc.d/foo, after the shebang
  std::map<std::string, std::string> files;  // path under the root -> contents
  bool enabled;
  std::string from;  // under the root unless it is a word
  std::string note;  // "%r" stands for the root
};

class Enablement : public testing::TestWithParam<EnableCase>, public TestLayout {};

// Puts root in place of each "%r". The search starts again from the front after every replacement,
// so root must not contain "%r" itself.
std::string rooted(std::string s, const std::string& root) {
  for (size_t at; (at = s.find("%r")) != std::string::npos;) s.replace(at, 2, root);
  return s;
}

TEST_P(Enablement, ReadLikeRc) {
  const auto& c = GetParam();
  script("etc/rc.d/foo", c.script);
  for (const auto& [path, text] : c.files) root.Write(path, text);
  auto s = system().Get("foo");
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_EQ(s->Enabled, c.enabled);
  // A source that begins with a slash is a file and gets the root in front; "no rcvar", "script
  // default" and the empty source are compared as they stand.
  EXPECT_EQ(s->EnabledFrom, c.from.empty() || c.from[0] != '/' ? c.from : root.path() + c.from);
  EXPECT_EQ(s->Note, rooted(c.note, root.path()));
}

// ${name} is left for the script reader to expand, which makes the variable foo_enable.
const std::string kFoo = "name=foo\nrcvar=${name}_enable\n";

// Later files win: in local_overrides, YES in rc.conf gives way to NO in rc.conf.local. In
// own_settings_file the script foo declares the name bar, so rc.conf.d/bar is read. In shell_logic
// the defaults file also has logic and rc_conf_files, but only rc.conf earns a note, as the
// defaults are exempt. A computed rcvar is not the same as none: it leaves the service disabled
// with a note, whereas no rcvar means enabled. In unreadable_rc_conf, writing rc.conf.local/x
// makes rc.conf.local a directory, which cannot be read as a file.
INSTANTIATE_TEST_SUITE_P(
    Catalogue, Enablement,
    testing::Values(
        EnableCase{"rc_conf_yes", kFoo, {{"etc/rc.conf", "foo_enable=\"YES\"\n"}}, true, "/etc/rc.conf", ""},
        EnableCase{"local_overrides",
                   kFoo,
                   {{"etc/rc.conf", "foo_enable=YES\n"}, {"etc/rc.conf.local", "foo_enable=NO\n"}},
                   false,
                   "/etc/rc.conf.local",
                   ""},
        EnableCase{"defaults_only",
                   kFoo,
                   {{"etc/defaults/rc.conf", "foo_enable=\"YES\"\n"}},
                   true,
                   "/etc/defaults/rc.conf",
                   ""},
        EnableCase{"own_settings_file",
                   "name=bar\nrcvar=bar_enable\n",
                   {{"etc/rc.conf", "bar_enable=NO\n"}, {"usr/local/etc/rc.conf.d/bar", "bar_enable=YES\n"}},
                   true,
                   "/usr/local/etc/rc.conf.d/bar",
                   ""},
        EnableCase{"script_default_no", kFoo + ": ${foo_enable:=\"NO\"}\n", {}, false, "script default", ""},
        EnableCase{"script_default_yes", kFoo + "  : ${foo_enable=YES}  \n", {}, true, "script default", ""},
        EnableCase{"script_default_computed", kFoo + ": ${foo_enable:=$x}\n", {}, false, "", ""},
        EnableCase{"computed",
                   kFoo,
                   {{"etc/rc.conf", "foo_enable=\"$(cat /x)\"\n"}},
                   false,
                   "/etc/rc.conf",
                   "foo_enable is computed by the shell in %r/etc/rc.conf and was not evaluated"},
        EnableCase{"maybe",
                   kFoo,
                   {{"etc/rc.conf", "foo_enable=maybe\n"}},
                   false,
                   "/etc/rc.conf",
                   "foo_enable is \"maybe\" in %r/etc/rc.conf, which rc does not read as yes"},
        EnableCase{
            "shell_logic",
            kFoo,
            {{"etc/defaults/rc.conf", "if true; then\nx=1\nfi\nrc_conf_files=x\n"},
             {"etc/rc.conf", "if [ -x /y ]; then\n  foo_enable=YES\nfi\n"}},
            true,
            "/etc/rc.conf",
            "%r/etc/rc.conf holds shell logic as well as settings; rc may read foo_enable differently"},
        EnableCase{"rc_conf_files",
                   kFoo,
                   {{"etc/rc.conf.local", "rc_conf_files=\"/x\"\n"}},
                   false,
                   "",
                   "%r/etc/rc.conf.local sets rc_conf_files; rc reads files this does not, and one may set "
                   "foo_enable"},
        EnableCase{"no_rcvar", "name=foo\n", {}, true, "no rcvar", ""},
        EnableCase{"empty_rcvar", "name=foo\nrcvar=\n", {}, true, "no rcvar", ""},
        EnableCase{"computed_rcvar",
                   "name=foo\nrcvar=$(foo)x\n",
                   {},
                   false,
                   "",
                   "the script computes its rcvar; whether it is enabled was not read"},
        EnableCase{"set_rcvar",
                   "name=foo\nrcvar=`set_rcvar`\n",
                   {{"etc/rc.conf", "foo_enable=on\n"}},
                   true,
                   "/etc/rc.conf",
                   ""},
        EnableCase{"computed_name",
                   "name=$(x)\nrcvar=${name}_enable\n",
                   {{"etc/rc.conf", "foo_enable=1\n"}},
                   true,
                   "/etc/rc.conf",
                   "the script computes its name; its file name is used"},
        EnableCase{"unreadable_rc_conf",
                   kFoo,
                   {{"etc/rc.conf.local/x", ""}},
                   false,
                   "",
                   "could not read %r/etc/rc.conf.local: %r/etc/rc.conf.local: is a directory, not a regular "
                   "file"}),
    [](const testing::TestParamInfo<EnableCase>& info) { return info.param.name; });

// One row of pidfile contents and the answer expected when 1234 is the only live process.
struct PidCase {
  std::string name;
  std::optional<std::string> pidfile;  // contents; nullopt: no file
  std::string running;
  int64_t pid;
  std::string note;
};

class Liveness : public testing::TestWithParam<PidCase>, public TestLayout {};

TEST_P(Liveness, FromThePidfile) {
  const auto& c = GetParam();
  live = {1234};
  // The pidfile is declared with ${name}, so the path checked below also shows that the name is
  // expanded.
  service("etc/rc.d", "foo", "/var/run/${name}.pid");
  if (c.pidfile) root.Write("var/run/foo.pid", *c.pidfile);
  auto s = system().Get("foo");
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_EQ(s->Pidfile, "/var/run/foo.pid");
  EXPECT_EQ(s->Running, c.running);
  EXPECT_EQ(s->Pid, c.pid);
  EXPECT_EQ(s->Note, rooted(c.note, root.path()));
}

// A missing, empty or blank pidfile means "no", while contents that are not a process id mean
// "unknown" with a note. Only the first field counts and one leading plus is dropped, so "+1234 x"
// gives 1234. Twenty nines overflow 64 bits, which pidOf treats like letters.
INSTANTIATE_TEST_SUITE_P(
    Catalogue, Liveness,
    testing::Values(PidCase{"alive", "1234\n", "yes", 1234, ""},
                    PidCase{"signed", "+1234 x", "yes", 1234, ""}, PidCase{"gone", "4321\n", "no", 0, ""},
                    PidCase{"empty", "", "no", 0, ""}, PidCase{"blank", " \n\t", "no", 0, ""},
                    PidCase{"missing", std::nullopt, "no", 0, ""},
                    PidCase{"letters", "abc\n", "unknown", 0,
                            "%r/var/run/foo.pid does not hold a process id"},
                    PidCase{"zero", "0", "unknown", 0, "%r/var/run/foo.pid does not hold a process id"},
                    PidCase{"negative", "-5", "unknown", 0, "%r/var/run/foo.pid does not hold a process id"},
                    PidCase{"past_64_bits", "99999999999999999999", "unknown", 0,
                            "%r/var/run/foo.pid does not hold a process id"}),
    [](const testing::TestParamInfo<PidCase>& info) { return info.param.name; });

TEST_F(Catalogue, PidfileEdges) {
  // A pid the system cannot hold is no process, not pid 1 after narrowing.
  EXPECT_FALSE(processAlive(4294967297));
  // To kill(2), 0 and -1 stand for sets of processes rather than one, so neither may pass for a
  // running process.
  EXPECT_FALSE(processAlive(0));
  EXPECT_FALSE(processAlive(-1));
  EXPECT_TRUE(processAlive(::getpid()));

  service("etc/rc.d", "wide", "/var/run/wide.pid");
  // This is 2^32 + 1. It fits 64 bits, so pidOf accepts it and the answer is "no" from the
  // liveness test, not "unknown".
  root.Write("var/run/wide.pid", "4294967297\n");
  service("etc/rc.d", "self", "/var/run/self.pid");
  root.Write("var/run/self.pid", fmt::format("{}\n", ::getpid()));
  service("etc/rc.d", "dir", "/var/run/dir.pid");
  // A directory stands where the pidfile should be. That is a failed read, not a missing file, so
  // the answer is "unknown" and the note says why.
  root.Mkdir("var/run/dir.pid");
  // Cleaning an absolute path drops each ".." at the top, which leaves /var/run/self.pid, the file
  // of the self service.
  service("etc/rc.d", "climb", "/../../../var/run/self.pid");
  script("etc/rc.d/computed", "pidfile=/var/run/$(x).pid\n");
  // The layout's paths already carry the root, but scripts declare pidfiles as FreeBSD paths, so
  // the root is passed separately for those.
  System sys(layout(), root.path());  // the real liveness test
  auto list = sys.List();
  ASSERT_TRUE(list.ok()) << list.error().Text();
  EXPECT_EQ(byName(*list, "wide")->Running, "no");
  EXPECT_EQ(byName(*list, "self")->Running, "yes");
  EXPECT_EQ(byName(*list, "self")->Pid, ::getpid());
  EXPECT_EQ(byName(*list, "climb")->Running, "yes") << "a climbing pidfile stays under the root";
  EXPECT_EQ(byName(*list, "dir")->Running, "unknown");
  EXPECT_EQ(byName(*list, "dir")->Note,
            "could not read " + root.Sub("var/run/dir.pid") + ": not an executable regular file");
  EXPECT_EQ(byName(*list, "computed")->Note,
            "the script computes its pidfile; whether it is running was not read");
  EXPECT_EQ(byName(*list, "computed")->Running, "unknown");
}

// What a listing says of each service: "name enabled|disabled running
// description".
std::vector<std::string> said(const base::Result<std::vector<Service>>& list) {
  std::vector<std::string> out;
  // A failed listing becomes a line of its own, so a comparison shows the error text instead of
  // reading a list that is not there.
  if (!list.ok()) return {"error: " + list.error().Text()};
  for (const auto& s : *list) {
    out.push_back(s.Name + (s.Enabled ? " enabled " : " disabled ") + s.Running + " " + s.Description);
  }
  return out;
}

// A listing's reading of the scripts and rc.conf files is kept while they
// stay as they were, and any change to them shows on the next call, even a
// rewrite in place that keeps the size and the time; whether a process
// runs is asked at every call.
TEST(KeptListing, SeesEveryChange) {
  constexpr timespec kOld = {1700000000, 0};
  struct Case {
    std::string name;
    std::function<void(TestLayout&)> change;
    std::vector<std::string> want;
  };
  // demo declares a pidfile that does not exist yet, hence "no"; sshd declares none, hence
  // "unknown".
  const std::vector<std::string> before = {"demo disabled no the demo service",
                                           "sshd enabled unknown the sshd service"};
  const std::vector<Case> cases = {
      {"script_rewritten_in_place",
       [&](TestLayout& t) {
         const std::string p = t.root.Sub("usr/local/etc/rc.d/demo");
         std::string body = t.root.Read("usr/local/etc/rc.d/demo");
         body.replace(body.find("service"), 7, "SERVICE");
         // Opening for both reading and writing overwrites the same file without truncating it.
         // The new word has as many letters as the old, and the old time is put back, so size,
         // time and file stay the same and only the change time differs.
         std::ofstream(p, std::ios::in | std::ios::out | std::ios::binary) << body;
         testsupport::SetTimes(p, kOld);
       },
       {"demo disabled no the demo SERVICE", before[1]}},
      {"enabled_in_rc_conf",
       [](TestLayout& t) { t.root.Write("etc/rc.conf", "sshd_enable=YES\ndemo_enable=YES\n"); },
       {"demo enabled no the demo service", before[1]}},
      {"settings_file_added",
       [](TestLayout& t) { t.root.Write("etc/rc.conf.d/demo", "demo_enable=YES\n"); },
       {"demo enabled no the demo service", before[1]}},
      {"settings_directory_made",
       [](TestLayout& t) { t.root.Write("usr/local/etc/rc.conf.d/sshd", "sshd_enable=NO\n"); },
       {before[0], "sshd disabled unknown the sshd service"}},
      {"rc_conf_local_made",
       [](TestLayout& t) { t.root.Write("etc/rc.conf.local", "sshd_enable=NO\n"); },
       {before[0], "sshd disabled unknown the sshd service"}},
      {"script_added",
       [](TestLayout& t) { t.service("etc/rc.d", "cron"); },
       {"cron disabled unknown the cron service", before[0], before[1]}},
      {"script_removed",
       [](TestLayout& t) { ASSERT_EQ(::unlink(t.root.Sub("etc/rc.d/sshd").c_str()), 0); },
       {before[0]}},
      {"script_made_plain",
       [](TestLayout& t) { ASSERT_EQ(::chmod(t.root.Sub("etc/rc.d/sshd").c_str(), 0644), 0); },
       {before[0]}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestLayout t;
    t.service("etc/rc.d", "sshd");
    t.service("usr/local/etc/rc.d", "demo", "/var/run/demo.pid");
    t.root.Write("etc/rc.conf", "sshd_enable=YES\n");
    // This directory exists from the start and the one under usr/local/etc does not, so the cases
    // cover both a file added to a known directory and a directory that appears.
    t.root.Mkdir("etc/rc.conf.d");
    testsupport::AgeTree(t.root.path(), kOld);
    System sys = t.system();
    EXPECT_EQ(said(sys.List()), before);
    EXPECT_EQ(said(sys.List()), before);
    EXPECT_EQ(sys.Readings(), 1u) << "an unchanged tree is read once";

    // A process that starts or ends is seen without reading the files.
    t.live = {4242};
    // The pidfile is no part of what Readings counts, so demo turns to "yes" while the counter
    // stays at 1.
    t.root.Write("var/run/demo.pid", "4242\n");
    EXPECT_EQ(said(sys.List())[0], "demo disabled yes the demo service");
    // The pidfile still names 4242; only the answer about the process changes.
    t.live.clear();
    EXPECT_EQ(said(sys.List())[0], "demo disabled no the demo service");
    EXPECT_EQ(sys.Readings(), 1u);

    c.change(t);
    EXPECT_EQ(said(sys.List()), c.want);
  }
}

// The directories on a pidfile's way are resolved inside the host root: a
// link out of it leads to the same place under the root instead, and a
// link that stays inside is followed.
TEST_F(Catalogue, PidfileDirectoriesStayUnderTheRoot) {
  testsupport::TempDir outside;
  // The process named here counts as alive, so a link followed out of the root would show as
  // "yes".
  outside.Write("foo.pid", "1234\n");
  live = {1234};
  root.Mkdir("var/run");
  ASSERT_EQ(::symlink(outside.path().c_str(), root.Sub("var/run/x").c_str()), 0);
  std::string climb;
  // Forty steps up are meant to pass the real root from any likely depth; extra ones do no harm,
  // since ".." at the top stays there. The path that follows has lost its leading slash to fit on.
  for (int i = 0; i < 40; ++i) climb += "../";
  ASSERT_EQ(::symlink((climb + outside.path().substr(1)).c_str(), root.Sub("var/run/up").c_str()), 0);
  root.Mkdir("srv/pids");
  root.Write("srv/pids/foo.pid", "1234\n");
  // Taken from the host root, this absolute link means srv/pids inside the tree, where a pidfile
  // was just written.
  ASSERT_EQ(::symlink("/srv/pids", root.Sub("var/run/in").c_str()), 0);
  ASSERT_EQ(::symlink("../../srv/pids", root.Sub("var/run/rel").c_str()), 0);

  service("etc/rc.d", "abs", "/var/run/x/foo.pid");
  service("etc/rc.d", "up", "/var/run/up/foo.pid");
  service("etc/rc.d", "in", "/var/run/in/foo.pid");
  service("etc/rc.d", "rel", "/var/run/rel/foo.pid");
  auto list = system().List();
  ASSERT_TRUE(list.ok()) << list.error().Text();
  // Inside the root the outside directory's path leads nowhere, so the pidfile counts as missing
  // and the answer is "no".
  EXPECT_EQ(byName(*list, "abs")->Running, "no") << byName(*list, "abs")->Note;
  EXPECT_EQ(byName(*list, "up")->Running, "no") << byName(*list, "up")->Note;
  EXPECT_EQ(byName(*list, "in")->Running, "yes") << byName(*list, "in")->Note;
  EXPECT_EQ(byName(*list, "rel")->Running, "yes") << byName(*list, "rel")->Note;
}

// A pidfile's directory is kept open from one call to the next while the
// directories on its way stay as they were, and the listing keeps what its
// pidfiles hold while none of them and none of those directories changed;
// whatever replaces one of them, or makes a missing one, is seen on the
// next call, a way through a link is walked again at every call, and
// whether the process runs is asked at every call.
TEST(KeptPidfileDirectories, FollowTheWay) {
  // It is static so that the lambdas below, which capture nothing, can use it.
  static constexpr timespec kOld = {1700000000, 0};
  struct Case {
    std::string name;
    std::function<void(TestLayout&)> change;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"the_directory_replaced",
       [](TestLayout& t) {
         // A descriptor kept on the old directory would still reach the pidfile with 42 after the
         // rename, so an answer of 77 shows that the way was walked again.
         ASSERT_EQ(::rename(t.root.Sub("var/run").c_str(), t.root.Sub("var/old").c_str()), 0);
         t.root.Write("var/run/demo.pid", "77\n");
       },
       "yes 77"},
      {"its_parent_replaced",
       [](TestLayout& t) {
         // Here var/run itself is untouched and only moves with its parent, so the change can be
         // seen only by checking every directory on the way.
         ASSERT_EQ(::rename(t.root.Sub("var").c_str(), t.root.Sub("old").c_str()), 0);
         t.root.Write("var/run/demo.pid", "77\n");
       },
       "yes 77"},
      {"the_directory_removed",
       [](TestLayout& t) {
         ASSERT_EQ(::unlink(t.root.Sub("var/run/demo.pid").c_str()), 0);
         ASSERT_EQ(::rmdir(t.root.Sub("var/run").c_str()), 0);
       },
       "no 0"},
      {"a_link_in_its_place",
       [](TestLayout& t) {
         t.root.Write("srv/pids/demo.pid", "77\n");
         ASSERT_EQ(::rename(t.root.Sub("var/run").c_str(), t.root.Sub("var/old").c_str()), 0);
         ASSERT_EQ(::symlink("/srv/pids", t.root.Sub("var/run").c_str()), 0);
         // With old times everywhere, the new files' age is not what forces a fresh read; the link
         // on the way is.
         testsupport::AgeTree(t.root.path(), kOld);
       },
       "yes 77"},
      {"rewritten_in_place",
       // The same size and times: only the change time tells it.
       [](TestLayout& t) {
         t.root.Write("var/run/demo.pid", "77\n");
         testsupport::SetTimes(t.root.Sub("var/run/demo.pid"), kOld);
       },
       "yes 77"},
      {"the_pidfile_is_a_link",
       [](TestLayout& t) {
         t.root.Write("var/run/demo.real", "77\n");
         ASSERT_EQ(::unlink(t.root.Sub("var/run/demo.pid").c_str()), 0);
         ASSERT_EQ(::symlink("demo.real", t.root.Sub("var/run/demo.pid").c_str()), 0);
       },
       "yes 77"},
      {"the_process_ended", [](TestLayout& t) { t.live = {77}; }, "no 0"},
  };
  for (const bool kernel : {true, false})
    for (const auto& c : cases) {
      // List goes through the kept contents of the pidfiles, while Get keeps only the open
      // directory and reads the file itself, so each change is tried on both.
      for (const bool listed : {false, true}) {
        SCOPED_TRACE(c.name + (listed ? " (listed" : " (one service") +
                     (kernel ? ", kernel watch)" : ", stat)"));
        testsupport::ScopedKernelWatch mode(kernel);
        TestLayout t;
        // Both processes are alive, so the pid in the answer tells which contents were read.
        t.live = {42, 77};
        t.service("etc/rc.d", "demo", "/var/run/demo.pid");
        // This service's pidfile is never written, so the listing must also be able to keep the
        // fact that a file is missing.
        t.service("etc/rc.d", "other", "/var/run/other.pid");
        t.root.Write("var/run/demo.pid", "42\n");
        testsupport::AgeTree(t.root.path(), kOld);
        System sys = t.system();
        auto running = [&]() -> std::string {
          if (listed) {
            auto all = sys.List();
            if (!all.ok()) return "error: " + all.error().Text();
            const Service* s = byName(*all, "demo");
            return s ? s->Running + " " + std::to_string(s->Pid) : "missing";
          }
          auto s = sys.Get("demo");
          return s.ok() ? s->Running + " " + std::to_string(s->Pid) : "error: " + s.error().Text();
        };
        EXPECT_EQ(running(), "yes 42");
        const uint64_t read = sys.PidfileReadings();
        EXPECT_EQ(running(), "yes 42");
        EXPECT_EQ(sys.PidfileReadings(), read) << "a listing's unchanged pidfiles are not read again";
        t.root.Write("var/run/demo.pid", "77\n");
        EXPECT_EQ(running(), "yes 77") << "a pidfile just written is read at every call";
        // Puts the first state back, aged, so that each change starts from a reading that can be
        // kept.
        t.root.Write("var/run/demo.pid", "42\n");
        testsupport::AgeTree(t.root.path(), kOld);
        EXPECT_EQ(running(), "yes 42");
        c.change(t);
        EXPECT_EQ(running(), c.want);
        // The second call checks that whatever was kept after the change is the new state too.
        EXPECT_EQ(running(), c.want);
      }
    }
}

// A way through a link is walked inside the root, where a check of the
// path would follow the link outside it: the listing's pidfiles are then
// read at every call.
TEST(KeptPidfiles, AWayThroughALinkIsReadEveryTime) {
  static constexpr timespec kOld = {1700000000, 0};
  TestLayout t;
  t.live = {42, 77};
  t.service("etc/rc.d", "demo", "/var/run/demo.pid");
  t.root.Write("srv/pids/demo.pid", "42\n");
  // symlink does not make parent directories, so var must exist first.
  t.root.Mkdir("var");
  ASSERT_EQ(::symlink("/srv/pids", t.root.Sub("var/run").c_str()), 0);
  testsupport::AgeTree(t.root.path(), kOld);
  System sys = t.system();
  auto running = [&]() -> std::string {
    auto all = sys.List();
    if (!all.ok()) return "error: " + all.error().Text();
    const Service* s = byName(*all, "demo");
    return s ? s->Running + " " + std::to_string(s->Pid) : "missing";
  };
  EXPECT_EQ(running(), "yes 42");
  EXPECT_EQ(running(), "yes 42");
  t.root.Write("srv/pids/demo.pid", "77\n");
  // The size and times are as before, so the new pid shows only if the file is read again:
  // watchWay stops at the link and nothing is kept.
  testsupport::SetTimes(t.root.Sub("srv/pids/demo.pid"), kOld);
  EXPECT_EQ(running(), "yes 77");
}

TEST(Expand, NameOnly) {
  struct Case {
    std::string text, want;
    bool clean;
  };
  // Only $name and ${name} are replaced. "$names" is a different variable because a name runs as
  // far as its letters go, and it comes back unchanged with clean false, as does any text still
  // left for the shell to work out.
  const Case cases[] = {{"${name}_enable", "foo_enable", true},
                        {"/var/run/$name.pid", "/var/run/foo.pid", true},
                        {"$names", "$names", false},
                        {"$name", "foo", true},
                        {"${other}", "${other}", false},
                        {"a`b`", "a`b`", false}};
  for (const auto& c : cases) {
    // Starting from false, a true can only have been set by expand.
    bool clean = false;
    EXPECT_EQ(expand(c.text, "foo", clean), c.want);
    EXPECT_EQ(clean, c.clean) << c.text;
  }
}

}  // namespace
}  // namespace rcd
