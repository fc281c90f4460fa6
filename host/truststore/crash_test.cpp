// Every change of the trust store killed at each of its file-system steps,
// then settled as the next start (or the next change) settles it: the store
// is exactly as it was before the change or exactly as the change leaves
// it, the bundle holds the anchors the hashed copies hold, the copies of a
// hash are numbered without a gap (OpenSSL stops looking at the first
// missing number), and no hidden file of the change is left anywhere.
// And every change with each of its directory flushes failing in turn: the
// answer agrees with the disk, and the next start finds the store whole.
#include "testsupport/crash.h"

#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <unistd.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "host/truststore/ops.h"
#include "host/truststore/testing/certs.h"
#include "internal/fsutil/files.h"
#include "internal/fsutil/hidden.h"
#include "internal/fsutil/testing/restarted.h"
#include "internal/fsutil/testing/flushfault.h"
#include "internal/proc/start/start.h"

namespace truststore {
namespace {

namespace fs = std::filesystem;
using testing::CA;
using testing::Made;
using testing::Make;
using testing::Root;
using testing::Unread;

// Every entry under the root that is not a directory: its type, mode and
// bytes (a link: its target).
using Tree = std::map<std::string, std::string>;

Tree treeOf(const std::string& root) {
  Tree out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string p = it->path().string();
    struct stat st {};
    ::lstat(p.c_str(), &st);
    if (S_ISDIR(st.st_mode)) continue;
    std::string what;
    if (S_ISLNK(st.st_mode)) {
      what = "link " + fs::read_symlink(p).string();
    } else {
      auto bytes = fsutil::ReadFile(p);
      what = fmt::format("file {:o} {}", st.st_mode & 07777, bytes.ok() ? *bytes : "?");
    }
    out[p.substr(root.size())] = what;
  }
  return out;
}

std::vector<std::string> hiddenFiles(const std::string& root) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename().string().starts_with(".")) out.push_back(it->path().string());
  }
  return out;
}

// The bundle's anchors and the trusted copies' anchors are the same set, and
// each hash's copies in both directories are numbered 0, 1, 2, ...
void expectAgreement(const Store& store, const std::string& root) {
  auto listing = store.List();
  ASSERT_TRUE(listing.ok()) << listing.error().Text();
  std::multiset<std::string> copies, blocks;
  for (const auto& a : listing->Trusted) copies.insert(a.Cert.DER());
  auto bundle = fsutil::ReadFile(root + "/etc/ssl/cert.pem");
  ASSERT_TRUE(bundle.ok());
  for (const auto& b : bundleBlocks(*bundle)) blocks.insert(b.der);
  EXPECT_EQ(copies, blocks) << "the bundle and the hashed copies disagree";
  for (const char* dir : {"/etc/ssl/certs", "/etc/ssl/untrusted"}) {
    std::map<std::string, std::set<uint64_t>> numbers;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root + dir, ec)) {
      if (auto n = parseHashName(e.path().filename().string())) numbers[n->hash].insert(n->number);
    }
    for (const auto& [hash, used] : numbers) {
      EXPECT_EQ(*used.rbegin() + 1, used.size()) << dir << "/" << hash << " has a gap";
    }
  }
}

// The fixture every case starts from, built once and copied for each run:
// a base anchor linked as certctl links it, an anchor added by trust.add
// ("corp") followed by a package's anchor of the same subject (so taking
// corp's copy away renumbers the other), and a bundle holding all three.
struct Fixture {
  Root tmpl;
  Made base = Make(CA("Base Root"));
  Made corp = Make(CA("Corp Root"));
  Made twin = Make(CA("Corp Root"));
  Made fresh = Make(CA("Fresh Root"));
  Made sibling = Make(CA("Corp Root"));

  Fixture() {
    tmpl.Base("base.pem", base);
    tmpl.SetBundle("# bundle\n" + base.pem, 0644);
    auto added = tmpl.store.Add("corp", corp.cert, base::Time::Now(), Unread());
    if (!added.ok()) throw std::runtime_error(added.error().Text());
    tmpl.Copy("etc/ssl/certs", twin);
    tmpl.SetBundle(tmpl.Bundle() + twin.pem, 0644);
    tmpl.Mkdir("etc/ssl/untrusted");
  }

  // Puts the fixture into work, replacing whatever is there.
  void place(const Root& work) const {
    for (const auto& e : fs::directory_iterator(work.path())) fs::remove_all(e.path());
    fs::copy(tmpl.path(), work.path(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }
};

struct Case {
  std::string name;
  std::function<void(const Fixture&, const Store&)> prepare;  // after placing, before the change
  std::function<base::Error(const Fixture&, const Store&)> change;
};

base::Error outcome(const base::Result<Change>& r) { return r.ok() ? base::Error() : r.error(); }

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"add", nullptr,
       [](const Fixture& f, const Store& s) {
         return outcome(s.Add("fresh", f.fresh.cert, base::Time::Now(), Unread()));
       }},
      {"add_beside_a_twin", nullptr,
       [](const Fixture& f, const Store& s) {
         return outcome(s.Add("sibling", f.sibling.cert, base::Time::Now(), Unread()));
       }},
      {"remove", nullptr, [](const Fixture&, const Store& s) { return outcome(s.Remove("corp", Unread())); }},
      {"distrust_added", nullptr,
       [](const Fixture& f, const Store& s) { return s.Distrust(f.corp.cert, {}, Unread()).err; }},
      {"distrust_base", nullptr,
       [](const Fixture& f, const Store& s) { return s.Distrust(f.base.cert, {}, Unread()).err; }},
      {"undistrust_base",
       [](const Fixture& f, const Store& s) {
         if (auto err = s.Distrust(f.base.cert, {}, Unread()).err) throw std::runtime_error(err.Text());
       },
       [](const Fixture& f, const Store& s) { return s.Undistrust(Fingerprint(f.base.cert), Unread()).err; }},
  };
  return all;
}

// What the next start must find after a crash of change c at run: the
// store settled as it was before the change or as the change leaves it
// (the latter once the change finished), whole, with no hidden file left;
// and where it is as before, the change made again leaves it as after.
void expectSettled(const Case& c, const Fixture& f, const Root& work, const Tree& before, const Tree& after,
                   const testsupport::CrashRun& run) {
  const Store& store = work.store;
  if (run.finished) {
    EXPECT_EQ(run.error, "");
  }
  EXPECT_FALSE(store.Settle());
  const Tree now = treeOf(work.path());
  if (run.finished) {
    EXPECT_TRUE(now == after) << "a finished change left another store";
  } else {
    EXPECT_TRUE(now == before || now == after) << "the store is neither as before nor as after";
  }
  EXPECT_EQ(hiddenFiles(work.path()), std::vector<std::string>{});
  expectAgreement(store, work.path());
  if (now == before) {
    EXPECT_FALSE(c.change(f, store));
    EXPECT_TRUE(treeOf(work.path()) == after) << "the change made after the crash differs";
  }
}

class ChangeCrash : public ::testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() { fixture = new Fixture(); }
  static void TearDownTestSuite() {
    delete fixture;
    fixture = nullptr;
  }
  static Fixture* fixture;
};
Fixture* ChangeCrash::fixture = nullptr;

TEST_P(ChangeCrash, StoreIsAsBeforeOrAsAfterAndWhole) {
  const Case& c = GetParam();
  const Fixture& f = *fixture;
  Root work;
  const Store& store = work.store;
  auto setUp = [&] {
    f.place(work);
    if (c.prepare) c.prepare(f, store);
  };

  setUp();
  const Tree before = treeOf(work.path());
  ASSERT_FALSE(c.change(f, store));
  const Tree after = treeOf(work.path());
  ASSERT_NE(before, after);
  expectAgreement(store, work.path());
  setUp();

  std::set<std::string> kinds;
  auto visited =
      testsupport::SweepCrashes([&] { return c.change(f, store); },
                                [&](const testsupport::CrashRun& run) {
                                  SCOPED_TRACE(run.finished ? "finished" : "killed at " + run.killed_at);
                                  if (!run.finished)
                                    kinds.insert(run.killed_at.substr(0, run.killed_at.find(' ')));
                                  expectSettled(c, f, work, before, after, run);
                                  setUp();
                                });
  ASSERT_TRUE(visited.ok()) << visited.error().Text();
  EXPECT_GE(*visited, 4);
  // Writes and renames are steps of every change.
  EXPECT_TRUE(kinds.count("write") && kinds.count("rename"));
}

INSTANTIATE_TEST_SUITE_P(TrustStore, ChangeCrash, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

std::string outcomeText(const base::Error& err) { return err ? err.Text() : ""; }

// The tree without its hidden files: what a reader of the store sees.
Tree visible(const Tree& t) {
  Tree out;
  for (const auto& [path, what] : t) {
    if (!fsutil::Base(path).starts_with(".")) out.emplace(path, what);
  }
  return out;
}

// What a change answers, made through the store's own calls so that the
// warning of a change made is read as the tools read it.
struct Answer {
  base::Error err;
  std::string unflushed;
};

Answer answerOf(const Case& c, const Fixture& f, const Store& s) {
  base::Made made;
  auto said = [&made](base::Error err) {
    std::string unflushed;
    for (const auto& w : made.Warnings) {
      if (w.ID == base::kUnflushed) unflushed = w.Text();
    }
    return Answer{std::move(err), std::move(unflushed)};
  };
  if (c.name == "remove") return said(outcome(s.Remove("corp", made)));
  if (c.name.starts_with("add")) {
    return said(outcome(c.name == "add" ? s.Add("fresh", f.fresh.cert, base::Time::Now(), made)
                                        : s.Add("sibling", f.sibling.cert, base::Time::Now(), made)));
  }
  if (c.name == "undistrust_base") return said(s.Undistrust(Fingerprint(f.base.cert), made).err);
  return said(s.Distrust(c.name == "distrust_added" ? f.corp.cert : f.base.cert, {}, made).err);
}

// Each flush of a change failing in turn, as a disk that gives way: every
// directory's, then every file's the change writes. Before the change's
// commit point it fails and says nothing was changed, and nothing is;
// after it the change is made and says it may not survive a crash. Either
// way the next start settles a whole store, and where "done" itself was not
// flushed, a crash that loses it puts the change back whole.
TEST_P(ChangeCrash, AFailedFlushFailsTheChangeOrWarnsOfIt) {
  const Case& c = GetParam();
  const Fixture& f = *fixture;
  Root work, lost;
  const Store& store = work.store;
  auto setUp = [&] {
    f.place(work);
    if (c.prepare) c.prepare(f, store);
  };
  setUp();
  const Tree before = treeOf(work.path());
  ASSERT_FALSE(c.change(f, store));
  const Tree after = treeOf(work.path());

  for (const bool files : {false, true}) {
    int failed = 0, warned = 0;
    for (int nth = 1;; ++nth) {
      SCOPED_TRACE(std::string(files ? "file" : "directory") + " flush " + std::to_string(nth) + " failing");
      setUp();
      Answer answer;
      int counted = 0;
      if (files) {
        fsutil::testing::FileFlushFault fault(nth);
        answer = answerOf(c, f, store);
        counted = fsutil::testing::FailFileFlush(0);
      } else {
        fsutil::testing::DirFlushFault fault(nth);
        answer = answerOf(c, f, store);
        counted = fsutil::testing::FailDirFlush(0);
      }
      if (counted < nth) {
        // No flush failed: the change is made as without the fault.
        EXPECT_EQ(outcomeText(answer.err), "");
        EXPECT_EQ(answer.unflushed, "");
        EXPECT_TRUE(treeOf(work.path()) == after);
        break;
      }
      const Tree now = treeOf(work.path());
      if (answer.err) {
        ++failed;
        EXPECT_TRUE(answer.err.Is(base::ErrUnchanged)) << answer.err.Text();
        EXPECT_TRUE(answer.err.Text().ends_with(
            ": input/output error; nothing was changed; check the disk and repeat the call"))
            << answer.err.Text();
        EXPECT_TRUE(now == before) << "a failed change left something behind: " << answer.err.Text();
      } else {
        ++warned;
        EXPECT_TRUE(answer.unflushed.starts_with("the change was made, but the directory ") &&
                    answer.unflushed.ends_with("; it may not survive a crash"))
            << answer.unflushed;
        EXPECT_TRUE(visible(now) == visible(after)) << "a change answered as made is not in place";
        const std::string journal = work.Sub("etc/ssl/.quorvane-trust-change");
        if (work.Exists("etc/ssl/.quorvane-trust-change")) {
          // "done" was not flushed: a crash that loses it finds the journal
          // as it was before, and puts the change back whole.
          for (const auto& e : fs::directory_iterator(lost.path())) fs::remove_all(e.path());
          fs::copy(work.path(), lost.path(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
          std::string text = *fsutil::ReadFile(journal);
          ASSERT_TRUE(text.ends_with("done\n"));
          lost.Write("etc/ssl/.quorvane-trust-change", text.substr(0, text.size() - 5));
          EXPECT_FALSE(lost.store.Settle());
          EXPECT_TRUE(treeOf(lost.path()) == before) << "a lost \"done\" did not put the change back whole";
        }
      }
      // The next start: the store is whole, as before or as after.
      EXPECT_FALSE(store.Settle());
      const Tree settled = treeOf(work.path());
      EXPECT_TRUE(settled == (answer.err ? before : after)) << "the store after the next start is not whole";
      EXPECT_EQ(hiddenFiles(work.path()), std::vector<std::string>{});
      expectAgreement(store, work.path());
      if (answer.err) {
        EXPECT_FALSE(c.change(f, store));
        EXPECT_TRUE(treeOf(work.path()) == after) << "the change made again differs";
      }
    }
    if (files) {
      // Every file is written before the change is committed.
      EXPECT_GT(failed, 0);
      EXPECT_EQ(warned, 0);
    } else {
      // Directory flushes come before and after the commit point of every
      // change.
      EXPECT_GT(failed, 0);
      EXPECT_GT(warned, 0);
    }
  }
}

// The restarts an appliance makes: after a reboot the agent often has the
// process id it had before, or another program has the id of the agent that
// crashed. trust.add killed at each step is settled by the next start all
// the same: the store as before or after, no hidden file, and the add made
// again where it was undone.
class RestartCrash : public ChangeCrash {};

TEST_P(RestartCrash, TheNextStartSettlesEveryStep) {
  const testsupport::Restart how =
      GetParam().name == "same_id" ? testsupport::Restart::kSameId : testsupport::Restart::kIdTaken;
  const Fixture& f = *fixture;
  Root work;
  const Store& store = work.store;
  const Case& add = cases().front();
  f.place(work);
  const Tree before = treeOf(work.path());
  ASSERT_FALSE(add.change(f, store));
  const Tree after = treeOf(work.path());
  f.place(work);
  auto visited = testsupport::SweepCrashesRestarted(
      [&] { return add.change(f, store); },
      [&](const testsupport::CrashRun& run) {
        SCOPED_TRACE(run.finished ? "finished" : "killed at " + run.killed_at);
        expectSettled(add, f, work, before, after, run);
        f.place(work);
      },
      how);
  if (!visited.ok() && visited.error().Is(testsupport::ErrNoPidSpaces))
    GTEST_SKIP() << visited.error().Text();
  ASSERT_TRUE(visited.ok()) << visited.error().Text();
  EXPECT_GE(*visited, 4);
}

INSTANTIATE_TEST_SUITE_P(TrustStore, RestartCrash,
                         ::testing::Values(Case{"same_id", nullptr, nullptr},
                                           Case{"id_taken", nullptr, nullptr}),
                         [](const auto& info) { return info.param.name; });

// A process that runs until it goes out of scope: another program, whose
// stamp the rule reads from its start.
struct Sleeper {
  pid_t pid = ::fork();
  Sleeper() {
    if (pid == 0) {
      for (;;) ::pause();
    }
  }
  ~Sleeper() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  std::string stamp() const { return proc::Stamp(*proc::StartOf(pid)); }
};

// What settling leaves alone: a change another running process is making,
// a journal this agent did not write, and temporaries of running writers.
TEST(Settle, LeavesWhatIsNotALeftover) {
  Root root;
  const std::string running = std::to_string(::getppid());
  const std::string journal =
      "quorvane trust change 1\npid " + running + "\ncontent \naside /etc/ssl/x /etc/ssl/y\n";
  root.Write("etc/ssl/.quorvane-trust-change", journal);
  root.Write("etc/ssl/.quorvane-removing-abcd1234.0", "x");
  EXPECT_EQ(root.store.Settle().Text(),
            "process " + running + " is changing the trust store (" + root.path() +
                "/etc/ssl/.quorvane-trust-change); try again when it has finished");
  // A change refuses too, before it touches anything.
  auto added = root.store.Add("fresh", Make(CA("Fresh Root")).cert, base::Time::Now(), Unread());
  ASSERT_FALSE(added.ok());
  EXPECT_TRUE(root.Exists("etc/ssl/.quorvane-removing-abcd1234.0"));

  // The same id with the stamp of another start: the maker that wrote it is
  // gone, and the program that has its id now does not block the store.
  Sleeper other;
  root.Write("etc/ssl/.quorvane-trust-change",
             "quorvane trust change 1\npid " + std::to_string(other.pid) + " s0123456789ab\ncontent \n");
  EXPECT_FALSE(root.store.Settle());
  EXPECT_FALSE(root.Exists("etc/ssl/.quorvane-trust-change"));
  root.Write("etc/ssl/.quorvane-trust-change", "quorvane trust change 1\npid " + std::to_string(other.pid) +
                                                   " " + other.stamp() + "\ncontent \n");
  EXPECT_EQ(root.store.Settle().Text(),
            "process " + std::to_string(other.pid) + " is changing the trust store (" + root.path() +
                "/etc/ssl/.quorvane-trust-change); try again when it has finished");

  root.Write("etc/ssl/.quorvane-trust-change", "quorvane trust change 1\npid 1\ncontent zz\n");
  EXPECT_EQ(root.store.Settle().Text(),
            root.path() +
                "/etc/ssl/.quorvane-trust-change is not the record of a change this agent writes; the trust "
                "store is not changed until it is looked at and removed");
  ::unlink(root.Sub("etc/ssl/.quorvane-trust-change").c_str());

  root.Write("etc/ssl/certs/.abcd1234.0.tmp-" + running + "-3", "x");
  root.Write("etc/ssl/certs/.abcd1234.0.tmp-" + std::to_string(::getpid()) + "-4", "x");
  root.Write("etc/ssl/certs/.abcd1234.0.tmp-x-4", "x");
  root.Write("etc/ssl/certs/.hidden", "x");
  // The temporary of this process's id stands for one an earlier process
  // with the same id left: this process counts as started after it.
  fsutil::testing::TreatAsRestarted();
  EXPECT_FALSE(root.store.Settle());
  EXPECT_EQ(root.Entries("etc/ssl/certs"), (std::vector<std::string>{".abcd1234.0.tmp-" + running + "-3",
                                                                     ".abcd1234.0.tmp-x-4", ".hidden"}));
  EXPECT_FALSE(root.Exists("etc/ssl/.quorvane-removing-abcd1234.0"));
}

// Settling removes only temporaries of files this store writes, in the
// directories it writes them: /usr/local/share and the sources' directories
// are shared with packages, whose hidden files are theirs.
TEST(Settle, RemovesOnlyTemporariesOfItsOwnFiles) {
  Root root;
  root.Mkdir("etc/ssl/certs");
  const std::string ended = std::to_string(testsupport::EndedPid());
  const std::vector<std::string> gone = {
      "etc/ssl/certs/.abcd1234.0.tmp-" + ended + "-1",
      "etc/ssl/.cert.pem.tmp-" + ended + "-2",
      "etc/ssl/..quorvane-trust-change.tmp-" + ended + "-3",  // the journal's
      "usr/local/share/certs/.quorvane-trust-corp.pem.tmp-" + ended + "-4",
      "usr/local/share/certs/untrusted/.quorvane-untrust-0011.pem.tmp-" + ended + "-5",
  };
  const std::vector<std::string> kept = {
      "usr/local/share/.x.tmp-" + ended + "-1",
      "usr/local/share/certs/.ca-root-nss.crt.tmp-" + ended + "-1",
      "usr/local/share/certs/untrusted/.other.pem.tmp-" + ended + "-1",
      "etc/ssl/.openssl.cnf.tmp-" + ended + "-1",
      "etc/ssl/certs/.README.tmp-" + ended + "-1",
  };
  for (const auto& p : gone) root.Write(p, "x");
  for (const auto& p : kept) root.Write(p, "x");
  EXPECT_FALSE(root.store.Settle());
  for (const auto& p : gone) EXPECT_FALSE(root.Exists(p)) << p;
  for (const auto& p : kept) EXPECT_TRUE(root.Exists(p)) << p;
}

}  // namespace
}  // namespace truststore
