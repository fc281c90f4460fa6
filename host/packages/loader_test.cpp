/*
 * Runs both loaders against a fake library supplied by Host, steered by the scenario text given to
 * Write and observed through its counters. The query tests load the library, write a scenario,
 * open, read and close, then check that no database, lock, iterator or package record is left
 * open. The loading tests also watch whether the library stays in the process, because a failed
 * load has to drop its reference.
 */
#include "host/packages/loader.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "host/packages/testing/host.h"

namespace pkgload {
namespace {

using fakepkg::Host;
using fakepkg::Variant;

// Every test ends with nothing of the library held and nothing misused.
void expectReleased(const Host& host) {
  FakepkgCounters c = host.Counters();
  EXPECT_EQ(c.dbs_open, 0);
  EXPECT_EQ(c.locks_held, 0);
  EXPECT_EQ(c.iterators_open, 0);
  EXPECT_EQ(c.packages_open, 0);
  EXPECT_EQ(c.misuse, 0) << host.LastMisuse();
}

TEST(Load, MissingLibraryGivesTheLoadersTextAndRetries) {
  Host host;
  std::string path = host.library() + ".absent";
  OwnerLoader owner;
  InventoryLoader inventory;
  auto a = owner.cb_load(path);
  auto b = inventory.pi_load(path);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->find(path), std::string::npos) << *a;
  EXPECT_NE(b->find("No such file"), std::string::npos) << *b;

  // The same loader objects now find a file at the path that failed before. They can succeed only
  // because a failed load leaves the handle null, so the next call tries again.
  std::filesystem::copy_file(host.library(), path);
  EXPECT_EQ(owner.cb_load(path), std::nullopt);
  EXPECT_EQ(inventory.pi_load(path), std::nullopt);
}

// Each variant lacks a function that just one of the loaders resolves: pkgdb_repo_query is in the
// inventory table only, pkgdb_query_which in the ownership table only. So in each case one loader
// fails while the other loads the same file.
TEST(Load, ALibraryLackingAFunctionIsNotKept) {
  struct Case {
    Variant variant;
    std::optional<std::string> owner, inventory;
  } cases[] = {
      {Variant::kWithoutRepoQuery, std::nullopt, "libpkg lacks pkgdb_repo_query"},
      {Variant::kWithoutQueryWhich, "libpkg lacks pkgdb_query_which", std::nullopt},
  };
  for (const auto& c : cases) {
    Host host(c.variant);
    host.Write(host.Baseline());
    OwnerLoader owner;
    InventoryLoader inventory;
    EXPECT_EQ(owner.cb_load(host.library()), c.owner);
    EXPECT_EQ(inventory.pi_load(host.library()), c.inventory);
    // The one that failed dropped its reference; a second try fails alike.
    EXPECT_EQ(owner.cb_load(host.library()), c.owner);
    EXPECT_EQ(inventory.pi_load(host.library()), c.inventory);
    // Only a loader that succeeded still holds the library.
    owner.cb_unload();
    // The ownership reference is gone by now, so the result follows the inventory loader: false in
    // the first case, where it failed, and true in the second.
    EXPECT_EQ(host.Loaded(), !c.inventory.has_value());
  }
}

TEST(Load, InitialisedOnceAcrossBothLoaders) {
  Host host;
  host.Write(host.Baseline());
  OwnerLoader owner;
  InventoryLoader inventory;
  EXPECT_EQ(owner.cb_load(host.library()), std::nullopt);
  EXPECT_EQ(owner.cb_load(host.library()), std::nullopt);
  EXPECT_EQ(inventory.pi_load(host.library()), std::nullopt);
  FakepkgCounters c = host.Counters();
  // The first loader finds the library uninitialised and calls pkg_init; the second shares that
  // library, asks, and skips the call. That makes one initialisation and two questions, one per
  // loader.
  EXPECT_EQ(c.init_calls, 1);
  // The second load of the same loader does not touch the library at all.
  EXPECT_EQ(c.initialized_calls, 2);
  expectReleased(host);
}

TEST(Load, FailedInitialisationReleasesTheLibrary) {
  Host host;
  host.Write("init-status 3\n");
  OwnerLoader owner;
  EXPECT_EQ(owner.cb_load(host.library()), "pkg_init failed");
  EXPECT_FALSE(host.Loaded());
  host.Write(host.Baseline());
  EXPECT_EQ(owner.cb_load(host.library()), std::nullopt);
  owner.cb_unload();
  EXPECT_FALSE(host.Loaded());
}

// Access codes 8, 12 and 13 come back as 1, 2 and 3, and the unlisted 7 as 4. Past the access
// check, a failed open gives 5 and a refused lock 6.
TEST(OwnerOpen, StatusForEachFailure) {
  struct Case {
    std::string scenario;
    int want;
  } cases[] = {
      {"", 0},
      {"local-access 8\n", 1},
      {"local-access 12\n", 2},
      {"local-access 13\n", 3},
      {"local-access 7\n", 4},
      {"fail open\n", 5},
      {"fail lock\n", 6},
  };
  // One load serves all the cases: Write replaces the scenario, and the next cb_open must follow
  // the new one.
  Host host;
  OwnerLoader owner;
  ASSERT_EQ(owner.cb_load(host.library()), std::nullopt);
  for (const auto& c : cases) {
    host.Write(c.scenario);
    Db* db = reinterpret_cast<Db*>(&host);  // must be reset whatever happens
    EXPECT_EQ(owner.cb_open(&db), c.want) << c.scenario;
    EXPECT_EQ(db == nullptr, c.want != 0) << c.scenario;
    if (db != nullptr) owner.cb_close(db);
    expectReleased(host);
  }
}

// A dash in a package line leaves that text out. The package bare has no origin and still counts
// as owned, while broken has no version, which turns the answer into -1 although its name and
// origin were already copied.
TEST(OwnerWhich, OwnedUnownedAndFailures) {
  Host host;
  OwnerLoader owner;
  ASSERT_EQ(owner.cb_load(host.library()), std::nullopt);
  std::string base = host.Baseline() +
                     "package bare 1.0 - -\nfile bare /usr/local/bin/bare\n"
                     "package broken - misc/broken -\nfile broken /usr/local/bin/broken\n";
  struct Case {
    std::string extra, path;
    int want;
    Copied name, version, origin;
  } cases[] = {
      {"", "/usr/local/lib/libpkg.so.4", 1, "pkg", "2.8.4_2", "ports-mgmt/pkg"},
      {"", "/usr/local/bin/bare", 1, "bare", "1.0", std::nullopt},
      {"", "/etc/rc.conf", 0, std::nullopt, std::nullopt, std::nullopt},
      {"", "/usr/local/bin/broken", -1, "broken", std::nullopt, "misc/broken"},
      {"fail which\n", "/usr/local/lib/libpkg.so.4", -1, std::nullopt, std::nullopt, std::nullopt},
      {"fail which-next\n", "/usr/local/lib/libpkg.so.4", -1, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    host.Write(base + c.extra);
    Db* db = nullptr;
    ASSERT_EQ(owner.cb_open(&db), 0);
    // The stale values show that cb_which resets all three texts, also when the path is not owned
    // or the query fails.
    Copied name = "stale", version = "stale", origin = "stale";
    EXPECT_EQ(owner.cb_which(db, c.path, &name, &version, &origin), c.want) << c.path << " " << c.extra;
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(version, c.version);
    EXPECT_EQ(origin, c.origin);
    owner.cb_close(db);
    expectReleased(host);
  }
}

// Gives each test a fresh host and a loaded inventory loader. TearDown checks the counters, so a
// test has to free its record and iterator and close its database before it ends.
class InventoryLoaderTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(inv.pi_load(host.library()), std::nullopt); }
  void TearDown() override { expectReleased(host); }

  Host host;
  InventoryLoader inv;
};

TEST_F(InventoryLoaderTest, OpenWithoutTheCataloguesAfterAttachingFails) {
  host.Write("fail attach\n");
  Db* db = nullptr;
  EXPECT_EQ(inv.pi_open(&db, true), 6);
  EXPECT_EQ(db, nullptr);
  // The scenario still makes attaching fail, but this open does not ask for catalogues and
  // succeeds. A caller that gets 6 can therefore still read the installed packages.
  ASSERT_EQ(inv.pi_open(&db, false), 0);
  ASSERT_NE(db, nullptr);
  inv.pi_close(db);

  // A refused lock comes after the database was opened, so pi_open has to close it again; TearDown
  // would count one left open.
  host.Write("fail lock\n");
  EXPECT_EQ(inv.pi_open(&db, true), 7);
  EXPECT_EQ(db, nullptr);
  host.Write("fail open\n");
  EXPECT_EQ(inv.pi_open(&db, false), 5);
  EXPECT_EQ(db, nullptr);
}

// Annotation keys must match exactly, so repository_x and Repository leave b without a repository.
// Package c has the key twice and yields Local, the first of the two.
TEST_F(InventoryLoaderTest, InstalledPackagesWithTheirRepositoryAnnotation) {
  host.Write(
      "package a 1.0 misc/a FreeBSD\n"
      "package b 2.0 misc/b -\n"
      "annotation b repository_x wrong\n"
      "annotation b Repository wrong\n"
      "package c 3.0 - -\n"
      "annotation c note x\n"
      "annotation c repository Local\n"
      "annotation c repository Later\n");
  Db* db = nullptr;
  ASSERT_EQ(inv.pi_open(&db, false), 0);
  Iterator* it = inv.pi_local(db);
  ASSERT_NE(it, nullptr);
  Package* rec = nullptr;
  struct Row {
    Copied name, version, origin, repository;
    bool operator==(const Row&) const = default;
  };
  std::vector<Row> got;
  for (;;) {
    Row r{"stale", "stale", "stale", "stale"};
    int n = inv.pi_next(it, &rec, &r.name, &r.version, &r.origin, &r.repository);
    if (n == 0) {
      // The call that reports the end must have reset the texts too, so the row equals an empty
      // one and not the stale one.
      EXPECT_EQ(r, (Row{}));
      break;
    }
    ASSERT_EQ(n, 1);
    got.push_back(r);
  }
  std::vector<Row> want = {{"a", "1.0", "misc/a", "FreeBSD"},
                           {"b", "2.0", "misc/b", std::nullopt},
                           {"c", "3.0", std::nullopt, "Local"}};
  EXPECT_EQ(got, want);
  inv.pi_free(rec);
  inv.pi_itfree(it);
  inv.pi_close(db);
}

// The disabled repository is left out of the walk and the others keep their order. The repository
// check passes the library's 8 and 13 through, where the local check would turn them into 1 and 3.
TEST_F(InventoryLoaderTest, RepositoriesCataloguesAndSettings) {
  host.Write(
      "repo Off disabled 0\n"
      "repo FreeBSD enabled 0\n"
      "repo Stale enabled 8\n"
      "repo Local enabled 13\n"
      "entry FreeBSD curl 8.5.0\n"
      "entry FreeBSD pkg 2.8.5\n");
  Repo* cursor = nullptr;
  std::vector<std::string> names;
  while (const char* n = inv.pi_repo_next(&cursor)) names.emplace_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"FreeBSD", "Stale", "Local"}));
  EXPECT_EQ(inv.pi_access_repo("FreeBSD"), 0);
  EXPECT_EQ(inv.pi_access_repo("Stale"), 8);
  EXPECT_EQ(inv.pi_access_repo("Local"), 13);
  EXPECT_EQ(inv.pi_dbdir(), nullptr);

  Db* db = nullptr;
  ASSERT_EQ(inv.pi_open(&db, true), 0);
  Iterator* it = inv.pi_catalogue(db, "FreeBSD");
  ASSERT_NE(it, nullptr);
  Package* rec = nullptr;
  const char* name = nullptr;
  const char* version = nullptr;
  std::vector<std::string> entries;
  // Both texts are borrowed from rec, so they are joined into a string before the next call reuses
  // the record. The loop stops on 0 and -1 alike; a failure partway shows up as missing entries in
  // the comparison below.
  while (inv.pi_next_remote(it, &rec, &name, &version) == 1)
    entries.push_back(std::string(name) + " " + version);
  EXPECT_EQ(entries, (std::vector<std::string>{"curl 8.5.0", "pkg 2.8.5"}));
  inv.pi_free(rec);
  inv.pi_itfree(it);
  // This repository is enabled but scripted with status 8. No iterator is made, so there is none
  // to free.
  EXPECT_EQ(inv.pi_catalogue(db, "Stale"), nullptr);
  inv.pi_close(db);

  // The setting was null earlier in this test, so it has to be read on each call and not
  // remembered from loading.
  host.Write("dbdir /var/db/pkg\n");
  ASSERT_NE(inv.pi_dbdir(), nullptr);
  EXPECT_STREQ(inv.pi_dbdir(), "/var/db/pkg");
}

TEST_F(InventoryLoaderTest, LocalAccessAndVersions) {
  for (auto [access, want] : {std::pair{0, 0}, {8, 1}, {12, 2}, {13, 3}, {70, 4}}) {
    host.Write("local-access " + std::to_string(access) + "\n");
    EXPECT_EQ(inv.pi_access_local(), want) << access;
  }
  EXPECT_EQ(inv.pi_vcmp("2.8.4", "2.8.5"), -1);
  // Version parts compare as numbers, 10 above 9; compared as plain text, 2.10.0 would come before
  // 2.9.9.
  EXPECT_EQ(inv.pi_vcmp("2.10.0", "2.9.9"), 1);
  EXPECT_EQ(inv.pi_vcmp("1.0_1", "1.0_1"), 0);
}

}  // namespace
}  // namespace pkgload
