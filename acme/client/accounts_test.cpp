#include "acme/client/accounts.h"

#include <filesystem>
#include <functional>
#include <map>
#include <unistd.h>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "internal/fsutil/files.h"
#include "internal/fsutil/testing/flushfault.h"
#include "internal/proc/run.h"
#include "pki/authority.h"
#include "pki/checks.h"
#include "testsupport/crash.h"
#include "testsupport/programs.h"
#include "testsupport/tempdir.h"

namespace acmecert {
namespace {

Account sample(std::string name) {
  Account a;
  a.Name = std::move(name);
  a.Provider = "custom";
  a.Directory = "https://127.0.0.1:14000/dir";
  a.Email = "ops@example.org";
  a.URI = "https://127.0.0.1:14000/my-account/1";
  a.Created = base::Time::FromUnix(1767225600, 500000000);
  a.TermsOfService = "data:text/plain,Do%20what%20thou%20wilt";
  return a;
}

pki::Key newKey() {
  auto k = pki::NewServiceKey();
  EXPECT_TRUE(k.ok());
  return *k;
}

// Add, for the tests that read only its answer.
base::Error add(const Accounts& store, const Account& a, const pki::Key& key) {
  base::Made made;
  return store.Add(a, key, made);
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(Accounts, AddFilesAWholeAccountWithExactModesWhateverTheUmask) {
  testsupport::TempDir tmp;
  Accounts store{tmp.Sub("acme/accounts")};  // missing, with its parent
  pki::Key key = newKey();
  Account a = sample("main");
  a.KeyType = pki::KeyDescription(key.get());
  mode_t old = ::umask(077);
  base::Error err = add(store, a, key);
  ::umask(old);
  ASSERT_FALSE(err) << err.Text();

  EXPECT_EQ(modeOf(store.Dir), 0700u);
  EXPECT_EQ(modeOf(store.Dir + "/main"), 0700u);
  EXPECT_EQ(modeOf(store.Dir + "/main/account.json"), 0644u);
  EXPECT_EQ(modeOf(store.Dir + "/main/key.pem"), 0600u);
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(store.Dir)) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"main"});  // no hidden working directory

  auto pkey = proc::Run(
      {.argv = {testsupport::Program("openssl"), "pkey", "-in", store.Dir + "/main/key.pem", "-noout"}});
  ASSERT_TRUE(pkey.ok());
  EXPECT_EQ(pkey->exit_code, 0) << pkey->output;

  auto got = store.Get("main");
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->first.URI, a.URI);
  EXPECT_EQ(got->first.Created, a.Created);
  EXPECT_EQ(got->first.KeyType, "ECDSA P-256");
  EXPECT_EQ(pki::KeyDescription(got->second.get()), "ECDSA P-256");
  std::string doc = tmp.Read("acme/accounts/main/account.json");
  EXPECT_TRUE(doc.starts_with("{\n  \"name\": \"main\",\n  \"provider\": \"custom\",")) << doc;
  EXPECT_TRUE(doc.ends_with("\n  \"key_type\": \"ECDSA P-256\"\n}\n")) << doc;

  EXPECT_EQ(add(store, a, key).Text(), "account main exists already");
  EXPECT_EQ(add(store, sample("Main"), key).Text(),
            "account: \"Main\" is not a name; use 1 to 32 lower-case letters, digits, _ and -");
}

// Each flush of filing an account failing in turn, every directory's and
// then every file's: before the account is renamed into place (its files,
// the working directory) the add fails and leaves nothing; the flush of
// the accounts directory after it leaves the account filed, with an
// "unflushed" warning. The next start's settle leaves nothing hidden.
TEST(Accounts, AFailedFlushAfterFilingIsAWarningBeforeItAFailure) {
  testsupport::TempDir tmp;
  Accounts store{tmp.Sub("acme/accounts")};
  ASSERT_FALSE(fsutil::MkdirAll(store.Dir, 0700));
  pki::Key key = newKey();
  for (const bool files : {false, true}) {
    int failed = 0, warned = 0;
    for (int nth = 1;; ++nth) {
      SCOPED_TRACE(std::string(files ? "file" : "directory") + " flush " + std::to_string(nth) + " failing");
      base::Made made;
      base::Error err;
      int counted = 0;
      if (files) {
        fsutil::testing::FileFlushFault fault(nth);
        err = store.Add(sample("main"), key, made);
        counted = fsutil::testing::FailFileFlush(0);
      } else {
        fsutil::testing::DirFlushFault fault(nth);
        err = store.Add(sample("main"), key, made);
        counted = fsutil::testing::FailDirFlush(0);
      }
      if (counted < nth) {
        EXPECT_FALSE(err) << err.Text();
        EXPECT_TRUE(made.Warnings.empty());
        std::filesystem::remove_all(store.Dir + "/main");
        break;
      }
      if (err) {
        ++failed;
        EXPECT_EQ(err.Errno(), EIO) << err.Text();
        EXPECT_TRUE(made.Empty());
        EXPECT_FALSE(store.Exists("main"));
      } else {
        ++warned;
        ASSERT_EQ(made.Warnings.size(), 1u);
        EXPECT_EQ(made.Warnings[0].ID.Name(), "unflushed");
        EXPECT_EQ(made.Warnings[0].Text(), "the change was made, but the directory " + store.Dir +
                                               " could not be flushed to disk: input/output error; it may "
                                               "not survive a crash");
        EXPECT_TRUE(store.Get("main").ok());
      }
      // The next start.
      EXPECT_FALSE(store.Settle());
      EXPECT_EQ(testsupport::HiddenNames(store.Dir), std::vector<std::string>{});
      std::filesystem::remove_all(store.Dir + "/main");
    }
    EXPECT_GT(failed, 0);
    EXPECT_EQ(warned, files ? 0 : 1);
  }
}

// What an earlier registration cut short, and whose removal cannot be
// flushed, does not stop the next: it files its account, and says so.
TEST(Accounts, ALeftoverNotSettledIsAWarning) {
  testsupport::TempDir tmp;
  Accounts store{tmp.Sub("accounts")};
  tmp.Write("accounts/.main.new-" + testsupport::EndedMaker() + "-0011223344556677/key.pem", "a key", 0600);
  base::Made made;
  base::Error err;
  {
    fsutil::testing::DirFlushFault fault(1, store.Dir);  // the settle's, before the account's own
    err = store.Add(sample("other"), newKey(), made);
  }
  EXPECT_FALSE(err) << err.Text();
  EXPECT_TRUE(store.Get("other").ok());
  ASSERT_EQ(made.Warnings.size(), 1u);
  EXPECT_EQ(made.Warnings[0].ID.Name(), "unsettled");
  EXPECT_EQ(made.Warnings[0].Text(), "what an earlier registration cut short left in " + store.Dir +
                                         " could not all be removed: the directory " + store.Dir +
                                         " could not be flushed to disk: input/output error; the agent's next "
                                         "start tries again");
}

// Killed at each step of filing an account, the next start's settle leaves
// no hidden working directory (each held a key of an account its provider
// knows), and the account is there whole or not at all.
TEST(Accounts, EveryStepOfAddIsSettledByTheNextStart) {
  testsupport::TempDir tmp;
  Accounts store{tmp.Sub("acme/accounts")};
  ASSERT_FALSE(add(store, sample("first"), newKey()));
  const pki::Key key = newKey();
  auto swept =
      testsupport::SweepCrashes([&] { return add(store, sample("main"), key); },
                                [&](const testsupport::CrashRun& run) {
                                  SCOPED_TRACE(run.finished ? "finished" : "killed at " + run.killed_at);
                                  // Before anything settles it, a read lists the
                                  // account whole or not at all, and nothing of
                                  // what it caught half-built.
                                  auto before = store.List();
                                  ASSERT_TRUE(before.ok()) << before.error().Text();
                                  EXPECT_TRUE(before->Bad.empty());
                                  EXPECT_TRUE(before->Accounts.size() == 1 || before->Accounts.size() == 2);
                                  ASSERT_FALSE(store.Settle());
                                  EXPECT_EQ(testsupport::HiddenNames(store.Dir), std::vector<std::string>{});
                                  auto listed = store.List();
                                  ASSERT_TRUE(listed.ok()) << listed.error().Text();
                                  EXPECT_TRUE(listed->Bad.empty());
                                  const size_t n = listed->Accounts.size();
                                  EXPECT_TRUE(n == 1 || n == 2) << n;
                                  if (run.finished) {
                                    EXPECT_EQ(n, 2u);
                                  }
                                  std::filesystem::remove_all(store.Dir + "/main");
                                });
  ASSERT_TRUE(swept.ok()) << swept.error().Text();
  EXPECT_GE(*swept, 6);  // two files written and renamed, the directory made and renamed
}

// Settling removes only what an Add whose process is gone left: another
// running process's working directory stays, and so do hidden names of
// other forms or that no account could have.
TEST(Accounts, SettleRemovesOnlyLeftoversOfEndedAdds) {
  testsupport::TempDir tmp;
  Accounts store{tmp.Sub("accounts")};
  EXPECT_FALSE(store.Settle()) << "no accounts directory, nothing to settle";
  const std::string ended = testsupport::EndedMaker();
  const std::string running = testsupport::MakerOf(::getppid());
  tmp.Write("accounts/.main.new-" + ended + "-0011223344556677/key.pem", "a key", 0600);
  tmp.Write("accounts/.main.new-" + ended + "-8899aabbccddeeff/.key.pem.tmp-" + ended + "-1", "a ke", 0600);
  tmp.Write("accounts/.other.new-" + running + "-0011223344556677/key.pem", "a key", 0600);
  tmp.Write("accounts/.Bad.new-" + ended + "-0011223344556677/key.pem", "a key", 0600);
  tmp.Write("accounts/.main.old-" + ended + "-0011223344556677/key.pem", "a key", 0600);
  ASSERT_FALSE(add(store, sample("main"), newKey()));
  EXPECT_EQ(testsupport::HiddenNames(store.Dir),
            (std::vector<std::string>{".Bad.new-" + ended + "-0011223344556677",
                                      ".main.old-" + ended + "-0011223344556677",
                                      ".other.new-" + running + "-0011223344556677"}));
}

// A registration's working directory is never listed, whether its maker
// still runs or is gone, nor taken for the account it will be; settling
// removes only the one whose maker is gone.
TEST(Accounts, ListNeverNamesARegistrationsWorkingDirectory) {
  testsupport::TempDir tmp;
  Accounts store{tmp.Sub("accounts")};
  ASSERT_FALSE(add(store, sample("whole"), newKey()));
  const std::string ended = testsupport::EndedMaker();
  const std::string running = testsupport::MakerOf(::getppid());
  tmp.Write("accounts/.building.new-" + running + "-0011223344556677/key.pem", "a key", 0600);
  tmp.Write("accounts/.cut.new-" + ended + "-8899aabbccddeeff/.key.pem.tmp-" + ended + "-1", "a ke", 0600);
  tmp.Write("accounts/.whole.new-" + ended + "-0011223344556677/key.pem", "a key", 0600);

  for (const char* when : {"before settling", "after settling"}) {
    SCOPED_TRACE(when);
    auto listed = store.List();
    ASSERT_TRUE(listed.ok()) << listed.error().Text();
    ASSERT_EQ(listed->Accounts.size(), 1u);
    EXPECT_EQ(listed->Accounts[0].Name, "whole");
    EXPECT_TRUE(listed->Bad.empty()) << listed->Bad.begin()->first;
    EXPECT_EQ(store.Get("cut").error().Text(),
              "no ACME account by that name is registered on this machine: cut");
    ASSERT_FALSE(store.Settle());
  }
  EXPECT_EQ(testsupport::HiddenNames(store.Dir),
            std::vector<std::string>{".building.new-" + running + "-0011223344556677"});
}

TEST(Accounts, CreatedIsReadWithOrWithoutAFraction) {
  testsupport::TempDir tmp;
  Accounts store{tmp.Sub("accounts")};
  ASSERT_FALSE(add(store, sample("a"), newKey()));
  std::string doc = tmp.Read("accounts/a/account.json");
  size_t at = doc.find("2026-01-01T00:00:00.5Z");
  ASSERT_NE(at, std::string::npos) << doc;
  doc.replace(at, 22, "2026-01-01T00:00:00Z");
  tmp.Write("accounts/a/account.json", doc);
  auto got = store.Get("a");
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->first.Created, base::Time::FromUnix(1767225600));
}

constexpr timespec kOld = {1700000000, 0};

// One store, set up by each case from two good accounts "a" and "b".
struct Case {
  std::string name;
  std::function<void(const testsupport::TempDir&, const Accounts&)> setup;
  std::vector<std::string> listed;         // names, in List's order
  std::map<std::string, std::string> bad;  // directory -> error text ({dir}: the accounts directory)
  std::string get;                         // Get of this name ...
  std::string getErr;                      // ... fails so ("" to skip)
};

class AccountsEdges : public testing::TestWithParam<Case> {};

TEST_P(AccountsEdges, ListAndGet) {
  const Case& c = GetParam();
  testsupport::TempDir tmp;
  Accounts store{tmp.Sub("accounts")};
  ASSERT_FALSE(add(store, sample("a"), newKey()));
  ASSERT_FALSE(add(store, sample("b"), newKey()));
  c.setup(tmp, store);
  std::map<std::string, std::string> wantBad;
  for (auto [k, v] : c.bad) {
    if (auto at = v.find("{dir}"); at != std::string::npos) v.replace(at, 5, tmp.Sub("accounts"));
    wantBad[k] = v;
  }

  auto list = store.List();
  ASSERT_TRUE(list.ok()) << list.error().Text();
  std::vector<std::string> names;
  for (const auto& a : list->Accounts) names.push_back(a.Name);
  EXPECT_EQ(names, c.listed);
  std::map<std::string, std::string> bad;
  for (const auto& [k, v] : list->Bad) bad[k] = v.Text();
  EXPECT_EQ(bad, wantBad);
  if (!c.get.empty()) {
    auto got = store.Get(c.get);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text(), c.getErr);
  }

  // The kept list says what a fresh one says, whatever the store holds.
  testsupport::AgeTree(tmp.path(), kOld);
  for (int i = 0; i < 2; ++i) {
    auto current = store.Current();
    ASSERT_TRUE(current.ok()) << current.error().Text();
    names.clear();
    for (const auto& a : (*current)->Accounts) names.push_back(a.Name);
    EXPECT_EQ(names, c.listed);
    EXPECT_EQ((*current)->Bad.size(), c.bad.size());
  }
}

const std::string kNotOwners = "its key file is not a regular file readable by its owner alone";

INSTANTIATE_TEST_SUITE_P(
    Store, AccountsEdges,
    testing::Values(Case{"two_good",
                         [](auto&, auto&) {},
                         {"a", "b"},
                         {},
                         "zz",
                         "no ACME account by that name is registered on this machine: zz"},
                    Case{"no_directory",
                         [](auto& t, auto&) { std::filesystem::remove_all(t.Sub("accounts")); },
                         {},
                         {},
                         "a",
                         "no ACME account by that name is registered on this machine: a"},
                    Case{"file_named_like_an_account",
                         [](auto& t, auto&) { t.Write("accounts/c", "not an account"); },
                         {"a", "b"},
                         {},
                         "",
                         ""},
                    Case{"link_to_an_account",
                         [](auto& t, auto&) {
                           std::filesystem::create_directory_symlink(t.Sub("accounts/a"),
                                                                     t.Sub("accounts/c"));
                         },
                         {"a", "b"},
                         {},
                         "",
                         ""},
                    Case{"key_readable_by_group",
                         [](auto& t, auto&) { ::chmod(t.Sub("accounts/b/key.pem").c_str(), 0640); },
                         {"a"},
                         {{"b", "account b: " + kNotOwners}},
                         "b",
                         "account b: " + kNotOwners},
                    Case{"key_is_a_link",
                         [](auto& t, auto&) {
                           std::filesystem::remove(t.Sub("accounts/b/key.pem"));
                           std::filesystem::create_symlink(t.Sub("accounts/a/key.pem"),
                                                           t.Sub("accounts/b/key.pem"));
                         },
                         {"a"},
                         {{"b", "account b: " + kNotOwners}},
                         "",
                         ""},
                    Case{"key_holds_no_key",
                         [](auto& t, auto&) { t.Write("accounts/b/key.pem", "nothing here\n", 0600); },
                         {"a"},
                         {{"b", "account b: its key cannot be read"}},
                         "",
                         ""},
                    Case{"account_json_damaged",
                         [](auto& t, auto&) { t.Write("accounts/b/account.json", "{\"name\":", 0644); },
                         {"a"},
                         {{"b", "account b: unexpected end of JSON input"}},
                         "",
                         ""},
                    // Read without waiting: a named pipe holds no caller.
                    Case{"account_json_is_a_pipe",
                         [](auto& t, auto&) {
                           std::filesystem::remove(t.Sub("accounts/b/account.json"));
                           ASSERT_EQ(::mkfifo(t.Sub("accounts/b/account.json").c_str(), 0644), 0);
                         },
                         {"a"},
                         {{"b", "{dir}/b/account.json is a named pipe, not a regular file"}},
                         "",
                         ""},
                    Case{"names_sort_whatever_the_directories",
                         [](auto& t, auto& s) {
                           // Directory "a" holds the account named "z", "b" the one named "c".
                           for (auto [dir, name] : {std::pair{"a", "z"}, std::pair{"b", "c"}}) {
                             std::string doc = t.Read(std::string("accounts/") + dir + "/account.json");
                             doc.replace(doc.find(std::string("\"name\": \"") + dir), 10,
                                         std::string("\"name\": \"") + name);
                             t.Write(std::string("accounts/") + dir + "/account.json", doc);
                           }
                         },
                         {"c", "z"},
                         {},
                         "",
                         ""},
                    Case{"bad_name",
                         [](auto&, auto&) {},
                         {"a", "b"},
                         {},
                         "../a",
                         "account: \"../a\" is not a name; use 1 to 32 lower-case letters, digits, _ and -"}),
    [](const auto& info) { return info.param.name; });

// The list is kept while its files are as they were, and read again after
// any change to them; one with an unreadable account is never kept.
TEST(CurrentAccounts, KeptUntilAFileChanges) {
  struct Change {
    std::string name;
    std::function<void(const testsupport::TempDir&, const Accounts&)> change;
    std::vector<std::string> listed;
    bool keptAfter;
  };
  const std::vector<Change> changes = {
      {"added", [](auto&, auto& s) { ASSERT_FALSE(add(s, sample("c"), newKey())); }, {"a", "b", "c"}, true},
      {"account_rewritten_in_place",
       [](auto& t, auto&) {
         // Same size, and its times set back: only the change time tells
         // it.
         std::string doc = t.Read("accounts/b/account.json");
         doc.replace(doc.find("\"name\": \"b\""), 11, "\"name\": \"x\"");
         t.Write("accounts/b/account.json", doc);
       },
       {"a", "x"},
       true},
      {"key_opened_to_the_group",
       [](auto& t, auto&) { ASSERT_EQ(::chmod(t.Sub("accounts/b/key.pem").c_str(), 0640), 0); },
       {"a"},
       false},
      {"directory_removed", [](auto& t, auto&) { std::filesystem::remove_all(t.Sub("accounts")); }, {}, true},
  };
  for (const bool kernel : {true, false})
    for (const auto& c : changes) {
      SCOPED_TRACE(c.name + (kernel ? " (kernel watch)" : " (stat)"));
      testsupport::ScopedKernelWatch mode(kernel);
      testsupport::TempDir tmp;
      Accounts store{tmp.Sub("accounts")};
      ASSERT_FALSE(add(store, sample("a"), newKey()));
      ASSERT_FALSE(add(store, sample("b"), newKey()));
      testsupport::AgeTree(tmp.path(), kOld);
      // Current, the names it lists, and how many readings it took.
      auto current = [&] {
        uint64_t before = CurrentReads();
        auto l = store.Current();
        EXPECT_TRUE(l.ok()) << l.error().Text();
        std::vector<std::string> names;
        if (l.ok()) {
          for (const auto& a : (*l)->Accounts) names.push_back(a.Name);
        }
        return std::pair{names, CurrentReads() - before};
      };
      EXPECT_EQ(current(), (std::pair{std::vector<std::string>{"a", "b"}, uint64_t{1}}));
      EXPECT_EQ(current().second, 0u);

      // Nothing but what the change touched moves: aging the tree would
      // touch every file and show a change where none was watched for.
      c.change(tmp, store);
      if (c.name == "account_rewritten_in_place")
        testsupport::SetTimes(tmp.Sub("accounts/b/account.json"), kOld);
      EXPECT_EQ(current(), (std::pair{c.listed, uint64_t{1}}));
      // Once the change is old, the list is kept again unless it holds an
      // unreadable account.
      testsupport::AgeTree(tmp.path(), kOld);
      current();
      EXPECT_EQ(current().second, c.keptAfter ? 0u : 1u);
    }
}

TEST(Accounts, ExistsSeesAnythingAndAddRefusesIt) {
  testsupport::TempDir tmp;
  Accounts store{tmp.Sub("accounts")};
  tmp.Write("accounts/c", "a file");
  std::filesystem::create_symlink("/nonexistent", tmp.Sub("accounts/d"));
  EXPECT_TRUE(store.Exists("c"));
  EXPECT_TRUE(store.Exists("d"));  // a dangling link counts
  EXPECT_FALSE(store.Exists("e"));
  EXPECT_EQ(add(store, sample("c"), newKey()).Text(), "account c exists already");
  EXPECT_EQ(add(store, sample("d"), newKey()).Text(), "account d exists already");
}

}  // namespace
}  // namespace acmecert
