/*
 * Runs check, sync and settle against a private HTTPS server and a throwaway host root, then looks
 * at the results, the files on disk and the server's request log. The fixture takes the built-in
 * entry and changes just its source URL and trust anchor, so the path, mode and prefix under test
 * are the program's own. Content has to be on the server, and any old copy under the root, before
 * the call, because a sync compares the two as it runs. The tests without the fixture cover name
 * lookup, cache busting and a failed install, and contact no server.
 */
#include "host/artifact/artifact.h"

#include <dirent.h>
#include <unistd.h>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "host/artifact/testing/source.h"
#include "internal/base/text.h"
#include "internal/fsutil/files.h"
#include "internal/fsutil/testing/flushfault.h"
#include "testsupport/crash.h"
#include "testsupport/fakeroot.h"

namespace artifact {
namespace {

using testing::Source;

// Temporary files an install left in dir.
std::vector<std::string> leftovers(const std::string& dir) {
  // A directory that cannot be opened also gives an empty list, so an empty answer alone does not
  // prove that the directory exists.
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (std::string_view(e->d_name).starts_with(".sync-")) out.emplace_back(e->d_name);
    }
    ::closedir(d);
  }
  return out;
}

// Must equal the Path of the built-in entry, or the tests would look beside the file that a sync
// writes. The root's helpers take relative paths, hence the substr(1) wherever it is used.
constexpr std::string_view kPath = "/usr/local/libexec/quorvane-demo/nested-demo.sh";
// Begins with "#!", as the built-in entry's Prefix demands; other content would be refused by
// fetch before any install.
constexpr std::string_view kScript = "#!/bin/sh\necho nested demo\n";

class ArtifactTest : public ::testing::Test {
 protected:
  // The built-in entry with its source moved to the test server.
  Catalogue catalogue(std::string_view sourcePath = "/nested-demo.sh") const {
    // A copy, because Builtin() hands out one const object shared by the whole process.
    Catalogue c = Builtin();
    c.Entries[0].Source = src_.URL(sourcePath);
    c.Options.CAFile = src_.CA();
    return c;
  }
  std::string local() const { return root_.Sub(std::string(kPath.substr(1))); }

  Source src_;
  testsupport::FakeRoot root_;
};

TEST_F(ArtifactTest, CheckReportsAnAbsentCopyAndSyncInstallsIt) {
  src_.Serve("nested-demo.sh", kScript);
  auto c = catalogue();

  auto checked = c.Check("");
  ASSERT_TRUE(checked.ok()) << checked.error().Text();
  ASSERT_EQ(checked->size(), 1u);
  const Result& r = (*checked)[0];
  EXPECT_TRUE(r.Absent);
  // Local stays empty for an absent copy, and run() counts an empty Local as no match whatever the
  // source sent.
  EXPECT_EQ(r.Local, "");
  EXPECT_EQ(r.Remote, sum(kScript));
  EXPECT_FALSE(r.Match);
  EXPECT_FALSE(r.Changed);
  EXPECT_EQ(r.Error, "");
  EXPECT_EQ(r.Path, kPath);
  EXPECT_EQ(r.Source, src_.URL("/nested-demo.sh"));
  // A check must not even create the directory: MkdirAll is called from install, which a check
  // does not reach.
  EXPECT_FALSE(fsutil::Exists(root_.Sub("usr/local/libexec/quorvane-demo")));

  auto synced = c.Sync("nested-demo.sh");
  ASSERT_TRUE(synced.ok());
  const Result& s = (*synced)[0];
  EXPECT_TRUE(s.Absent);
  EXPECT_TRUE(s.Changed);
  EXPECT_TRUE(s.Match);
  EXPECT_EQ(s.Local, s.Remote);
  EXPECT_EQ(s.Error, "");
  struct stat st {};
  ASSERT_EQ(::stat(local().c_str(), &st), 0);
  // The file's mode comes from the entry, the directory's from the 0755 that install passes to
  // MkdirAll.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat(root_.Sub("usr/local/libexec/quorvane-demo").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  auto onDisk = sumFile(local());
  ASSERT_TRUE(onDisk.ok());
  EXPECT_EQ(*onDisk, s.Remote);

  // Matching already: nothing is written.
  ::chmod(local().c_str(), 0700);
  auto again = c.Sync("");
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE((*again)[0].Changed);
  EXPECT_TRUE((*again)[0].Match);
  EXPECT_FALSE((*again)[0].Absent);
  ASSERT_EQ(::stat(local().c_str(), &st), 0);
  // A rewrite would have set 0755 again, so the surviving 0700 proves that the file was left
  // alone. It also shows that a match is judged by content and not by mode.
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // The source moves on: the copy no longer matches until synced.
  src_.Serve("nested-demo.sh", "#!/bin/sh\necho version two\n");
  EXPECT_FALSE(c.Check("")->at(0).Match);
  auto moved = c.Sync("");
  EXPECT_TRUE(moved->at(0).Changed);
  EXPECT_EQ(root_.Read(kPath.substr(1)), "#!/bin/sh\necho version two\n");
  EXPECT_TRUE(leftovers(fsutil::Dir(local())).empty());

  // Every fetch is unique and asks caches not to answer.
  auto log = src_.Requests();
  EXPECT_NE(log.find("/nested-demo.sh?cb="), std::string::npos) << log;
  // The server logs "-" in place of a missing Cache-Control header, so a line ending in " -" would
  // be a fetch sent without it.
  EXPECT_EQ(log.find(" -\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" no-cache\n"), std::string::npos) << log;
}

// A flush of the copy's directory that fails after the rename leaves the
// new copy in place: the sync says it changed, with the warning, not an
// error; a repeat finds it matching. The new copy's own flush, before the
// rename, failing leaves the old copy and says nothing was changed.
TEST_F(ArtifactTest, AFailedFlushBeforeTheRenameIsAnErrorAndAfterItAWarning) {
  src_.Serve("nested-demo.sh", kScript);
  auto c = catalogue();
  ASSERT_TRUE(c.Sync("").ok());
  src_.Serve("nested-demo.sh", "#!/bin/sh\necho version two\n");
  const std::string dir = fsutil::Dir(local());
  {
    fsutil::testing::FileFlushFault fault(1, dir);
    auto synced = c.Sync("");
    ASSERT_TRUE(synced.ok()) << synced.error().Text();
    const Result& s = (*synced)[0];
    EXPECT_FALSE(s.Changed);
    // Match still holds the comparison made before the install; the error path leaves before the
    // file is hashed again.
    EXPECT_FALSE(s.Match);
    EXPECT_TRUE(
        s.Error.ends_with(": input/output error; nothing was changed; check the disk and repeat the call"))
        << s.Error;
    // install records its change after the write has succeeded, so a failed write leaves nothing
    // in Made.
    EXPECT_TRUE(s.Made.Empty());
  }
  // The next block relies on this too: with the old copy still in place, its sync has something to
  // replace.
  EXPECT_EQ(root_.Read(kPath.substr(1)), kScript);
  EXPECT_TRUE(leftovers(dir).empty());
  {
    fsutil::testing::DirFlushFault fault(1, dir);
    auto synced = c.Sync("");
    ASSERT_TRUE(synced.ok()) << synced.error().Text();
    const Result& s = (*synced)[0];
    EXPECT_TRUE(s.Changed);
    // The failed directory flush does not come back from install as an error, so run() goes on to
    // hash the file again and finds the new content.
    EXPECT_TRUE(s.Match);
    EXPECT_EQ(s.Error, "");
    ASSERT_EQ(s.Made.Warnings.size(), 1u);
    EXPECT_EQ(s.Made.Warnings[0].ID.Name(), "unflushed");
    EXPECT_EQ(s.Made.Warnings[0].Text(), "the change was made, but the directory " + dir +
                                             " could not be flushed to disk: input/output error; it may not "
                                             "survive a crash");
  }
  EXPECT_EQ(root_.Read(kPath.substr(1)), "#!/bin/sh\necho version two\n");
  auto again = c.Sync("");
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE((*again)[0].Changed);
  EXPECT_TRUE((*again)[0].Match);
  // A matching copy ends the work on an entry before settling and installing, so the earlier
  // warning is not repeated.
  EXPECT_TRUE((*again)[0].Made.Empty());
}

// host.artifact_sync killed at each step of replacing the copy: the next
// start's settle leaves nothing hidden beside it, and the copy is the old
// one or the new one, whole and executable.
TEST_F(ArtifactTest, EveryStepOfASyncIsSettledByTheNextStart) {
  const std::string old = "#!/bin/sh\necho old\n";
  src_.Serve("nested-demo.sh", kScript);
  root_.Write(kPath.substr(1), old, 0755);
  const Catalogue c = catalogue();
  auto swept = testsupport::SweepCrashes(
      [&]() -> base::Error {
        auto res = c.Sync("");
        if (!res.ok()) return res.error();
        // run() reports trouble with one artifact inside its Result while the call itself
        // succeeds. It is turned into an error here so that the sweep sees it.
        return res->at(0).Error.empty() ? base::Error() : base::Error::New(res->at(0).Error);
      },
      [&](const testsupport::CrashRun& run) {
        SCOPED_TRACE(run.finished ? "finished: " + run.error : "killed at " + run.killed_at);
        // An Error is true when it holds a failure, so this asserts that settling succeeded.
        ASSERT_FALSE(c.Settle());
        EXPECT_EQ(testsupport::HiddenNames(fsutil::Dir(local())), std::vector<std::string>{});
        const std::string now = root_.Read(kPath.substr(1));
        // Which of the two it is depends on whether the kill came before or after the rename; a
        // mixture or a cut-off file would equal neither.
        EXPECT_TRUE(now == old || now == kScript) << now;
        if (run.finished) {
          EXPECT_EQ(run.error, "");
          EXPECT_EQ(now, kScript);
        }
        struct stat st {};
        ASSERT_EQ(::stat(local().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u);
        // Puts the old copy back for the next run. After a run that got past the rename, the copy
        // would already match and the next sync would have no step to be killed at.
        root_.Write(kPath.substr(1), old, 0755);
      });
  ASSERT_TRUE(swept.ok()) << swept.error().Text();
  EXPECT_GE(*swept, 2);  // the write and the rename
}

// Settling, at start and before an install, removes only the temporaries of
// syncs whose process is gone, earlier ones without a process id among
// them; another running agent's stays, as does everything else.
TEST_F(ArtifactTest, SettleRemovesOnlyLeftoversOfEndedSyncs) {
  const std::string dir = "usr/local/libexec/quorvane-demo/";
  const std::string ended = std::to_string(testsupport::EndedPid());
  // The parent process is alive while this test runs and has a different id from the test's own,
  // so it can stand for another agent.
  const std::string running = std::to_string(::getppid());
  root_.Write(dir + ".sync-" + ended + "-1", "#!/bin/sh\n", 0755);
  // The earlier form of the name: digits alone, with no second "-" and so no process id to look
  // up.
  root_.Write(dir + ".sync-2718281828", "#!/bin/sh\n", 0600);
  root_.Write(dir + ".sync-" + running + "-1", "#!/bin/sh\n", 0600);
  // Shares the prefix, but "notes" is neither a process id with a token nor plain digits, so
  // settling must leave it.
  root_.Write(dir + ".sync-notes", "x");
  root_.Write(dir + ".profile", "x");
  // The vectors are compared element by element, so the order matters: "p" sorts before "s", and a
  // digit before "n".
  const std::vector<std::string> kept = {".profile", ".sync-" + running + "-1", ".sync-notes"};
  EXPECT_FALSE(catalogue().Settle());
  EXPECT_EQ(testsupport::HiddenNames(root_.Sub(dir)), kept);

  // Put back so that the sync has a leftover of its own to remove, without a separate call to
  // Settle().
  root_.Write(dir + ".sync-" + ended + "-1", "#!/bin/sh\n", 0755);
  src_.Serve("nested-demo.sh", kScript);
  auto synced = catalogue().Sync("");
  ASSERT_TRUE(synced.ok());
  EXPECT_TRUE(synced->at(0).Changed) << synced->at(0).Error;
  EXPECT_EQ(testsupport::HiddenNames(root_.Sub(dir)), kept);
}

// A source that misbehaves leaves the local copy as it was.
struct SourceCase {
  // Becomes the last part of the test's name, where GoogleTest accepts letters, digits and
  // underscores and wants no duplicates.
  std::string name;
  std::string path;
  std::string want;  // the error, with {} for the source URL
};

class BadSource : public ArtifactTest, public ::testing::WithParamInterface<SourceCase> {};

TEST_P(BadSource, LeavesTheLocalCopyUntouched) {
  // Begins with "#!" like a good copy but equals nothing the server sends, so an unwanted
  // replacement would show.
  root_.Write(kPath.substr(1), "#!/bin/sh\nold\n", 0755);
  auto res = catalogue(GetParam().path).Sync("");
  ASSERT_TRUE(res.ok());
  const Result& r = (*res)[0];
  std::string url = src_.URL(GetParam().path);
  // The pattern is known only at run time, hence fmt::runtime. {0} is the source URL and {1} the
  // server's bare address; fmt accepts a pattern that leaves an argument unused.
  std::string want = fmt::format(fmt::runtime(GetParam().want), url, src_.URL(""));
  // Compares the beginning only, because what follows can vary from run to run.
  EXPECT_EQ(r.Error.substr(0, want.size()), want) << r.Error;
  EXPECT_FALSE(r.Changed);
  EXPECT_FALSE(r.Match);
  EXPECT_EQ(r.Remote, "");
  // The local copy is hashed before the fetch, so Local is filled in even though Remote is not.
  EXPECT_EQ(r.Local, sum("#!/bin/sh\nold\n"));
  EXPECT_EQ(root_.Read(kPath.substr(1)), "#!/bin/sh\nold\n");
  EXPECT_TRUE(leftovers(fsutil::Dir(local())).empty());
}

// The redirect case stops at "cb=" because the nanoseconds after it differ on every run. The huge
// case is one byte over the limit: "#!" and 67108863 times "x" make 67108865 bytes against
// 67108864 allowed.
INSTANTIATE_TEST_SUITE_P(
    Sources, BadSource,
    ::testing::Values(
        SourceCase{"notFound", "/missing.sh", "{0} returned HTTP 404"},
        SourceCase{
            "html", "/html",
            "{0} did not return the expected content (should begin \"#!\"); a site that answers 200 for a "
            "missing file will do exactly this"},
        SourceCase{"empty", "/empty", "{0} returned an empty body"},
        SourceCase{"redirectToHTTP", "/to-http", "Get \"{0}?cb="},
        SourceCase{"tooLarge", "/huge", "{0} returned more than 67108864 bytes; refused"}),
    [](const auto& info) { return info.param.name; });

TEST_F(ArtifactTest, ARedirectToHTTPIsRefusedAndOneToHTTPSFollowed) {
  src_.Serve("nested-demo.sh", kScript);
  auto refused = catalogue("/to-http").Check("");
  EXPECT_NE(refused->at(0).Error.find("redirect to \"http://127.0.0.1:"), std::string::npos)
      << refused->at(0).Error;
  EXPECT_NE(refused->at(0).Error.find("refused: only https is followed"), std::string::npos);
  // The log holds the path of every request served, so the target's path would appear here had it
  // been answered.
  EXPECT_EQ(src_.Requests().find("/nested-demo.sh"), std::string::npos) << "the http target was asked";

  // This Location is a bare path, which libcurl resolves against the current URL, so the https
  // check in fetch sees a full address.
  auto followed = catalogue("/to-https").Check("");
  EXPECT_EQ(followed->at(0).Error, "");
  EXPECT_EQ(followed->at(0).Remote, sum(kScript));
}

TEST_F(ArtifactTest, AnUntrustedServerIsNotBelieved) {
  src_.Serve("nested-demo.sh", kScript);
  Catalogue c = catalogue();
  c.Options.CAFile.clear();  // the system's store, which does not know the test authority
  auto res = c.Check("");
  const std::string& err = res->at(0).Error;
  // The expected text stops at "cb=" because the value after it is the time of the fetch.
  EXPECT_TRUE(err.starts_with("Get \"" + src_.URL("/nested-demo.sh?cb="))) << err;
  EXPECT_NE(err.find("certificate"), std::string::npos) << err;
}

TEST_F(ArtifactTest, AnUnreadableCopyIsReportedWithoutAFetch) {
  src_.Serve("nested-demo.sh", kScript);
  root_.Mkdir(kPath.substr(1));  // a directory where the file should be
  auto res = catalogue().Sync("");
  // Opening a directory for reading succeeds and the read is what fails, hence "read" in the
  // message. The error is not ENOENT, so it is not taken for an absent copy.
  EXPECT_EQ(res->at(0).Error, "cannot read the local copy: read " + local() + ": is a directory");
  EXPECT_EQ(src_.Requests(), "");
}

TEST_F(ArtifactTest, WithoutAHostRootNothingIsFetched) {
  testsupport::NoHostRoot none;
  src_.Serve("nested-demo.sh", kScript);
  auto res = catalogue().Sync("");
  EXPECT_TRUE(res->at(0).Error.starts_with("this machine has no FreeBSD host root: ")) << res->at(0).Error;
  // The server creates its log with the first request, so an empty string means that it was not
  // asked at all.
  EXPECT_EQ(src_.Requests(), "");
}

TEST(Catalogue, NamesAndLookup) {
  EXPECT_EQ(Names(), std::vector<std::string>{"nested-demo.sh"});
  EXPECT_EQ(Builtin().Entries[0].Source, "https://artifacts.quorvane.net/nested-demo.sh");
  // An unknown name is refused before any file or server is touched. These calls use the real
  // built-in source, so a name it knows would start a real fetch.
  auto res = Check("other");
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().Text(), "unknown artifact \"other\" (this host knows: nested-demo.sh)");
  EXPECT_FALSE(Sync("Nested-Demo.sh").ok());  // names are exact
}

TEST(Fetch, CacheBustingJoinsTheQuery) {
  EXPECT_EQ(cacheBust("https://h/a.sh", 17), "https://h/a.sh?cb=17");
  EXPECT_EQ(cacheBust("https://h/a.sh?v=2", 17), "https://h/a.sh?v=2&cb=17");
}

TEST(Install, AFailedRenameLeavesNoTemporaryFile) {
  testsupport::TempDir dir;
  dir.Write("target/keep", "x");  // a non-empty directory cannot be renamed over
  entry e;
  e.Mode = 0755;
  base::Made made;
  // install reads nothing but Mode from the entry, so the other fields can stay empty. The parent
  // directory exists, the temporary file is written there, and the rename onto "target" is the
  // step that fails.
  auto err = install(e, dir.Sub("target"), "#!/bin/sh\n", made);
  ASSERT_TRUE(err);
  EXPECT_TRUE(made.Empty());
  // The rest of the temporary's name holds a process id and a token, so just its start can be
  // compared.
  EXPECT_TRUE(err.Text().starts_with("rename " + dir.path() + "/.sync-")) << err.Text();
  EXPECT_TRUE(leftovers(dir.path()).empty());
}

}  // namespace
}  // namespace artifact
