/*
 * Runs the library-backed inventory source against a fake package host, whose scenario text says
 * which packages, repositories, catalogue entries and failures the library reports. A test writes
 * catalogue files and a scenario, asks the source, and compares packages, states and problem texts
 * exactly. The source and the ownership adapter share one host, so the tests can also check what
 * the two do together. After each fixture test, the fake library's counters must show that
 * everything opened was given back.
 */
#include "host/packages/inventory.h"

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/packages/testing/host.h"
#include "internal/jsonio/encode.h"

namespace pkginventory {
namespace {

using fakepkg::Host;
using fakepkg::Variant;

constexpr long kT1 = 1792397103;  // 2026-10-19T08:05:03Z
// 2897 seconds after kT1, which makes it 08:53:20Z on the same day.
constexpr long kT2 = 1792400000;

// Builds both adapters over one fake host. The ownership adapter and the source have a loader
// each, and the source holds the same ownership adapter that the tests call directly.
class InventoryTest : public testing::Test {
 protected:
  explicit InventoryTest(Variant v = Variant::kFull)
      : host(v), owners(std::make_shared<pkgowner::libpkg>(ownerLoader)), src(owners, loader) {}

  // Checks resource balance for every test built on the fixture, including those that make the
  // library fail halfway: a database, lock, iterator or package record left behind on an error
  // path shows up here.
  void TearDown() override {
    FakepkgCounters c = host.Counters();
    EXPECT_EQ(c.dbs_open, 0);
    EXPECT_EQ(c.locks_held, 0);
    EXPECT_EQ(c.iterators_open, 0);
    EXPECT_EQ(c.packages_open, 0);
    EXPECT_EQ(c.overlaps, 0);
    EXPECT_EQ(c.misuse, 0) << host.LastMisuse();
  }

  Inventory installed() {
    auto got = src.Installed();
    // A fatal assertion cannot be used in a function that returns a value, so a failure is
    // recorded here and an empty inventory returned. Tests that index into the packages would then
    // be reading an empty list.
    EXPECT_TRUE(got.ok()) << got.error().Text();
    return got.ok() ? *got : Inventory{};
  }

  // Members are built in this order and destroyed in reverse, so the host outlives the loaders and
  // adapters, and the loaders outlive the adapters that refer to them.
  Host host;
  pkgload::OwnerLoader ownerLoader;
  pkgload::InventoryLoader loader;
  std::shared_ptr<pkgowner::libpkg> owners;
  libpkg src;
};

// Builds an expected package with the origin "misc/" plus its name, which the scenarios' package
// lines must match. The package pkg has another origin and is written out in full.
Package pkg(std::string name, std::string version, std::string repo, State state, std::string rv = "",
            std::string rr = "") {
  return Package{.Name = name,
                 .Version = version,
                 .Origin = "misc/" + name,
                 .Repository = repo,
                 .State = state,
                 .RemoteVersion = rv,
                 .RemoteRepository = rr};
}

TEST_F(InventoryTest, EveryStateAgainstTheFirstCatalogueThatListsIt) {
  // The last argument is the fraction in nanoseconds: 120000000 shows up as .12 in the JSON below.
  host.WriteCatalogue("FreeBSD", kT1, 120000000);
  host.WriteCatalogue("Local", kT2);
  host.Write(host.Baseline() +
             "repo FreeBSD enabled 0\nrepo Off disabled 0\nrepo Local enabled 0\n"
             "entry FreeBSD pkg 2.8.4_2\nentry FreeBSD curl 8.5.0\nentry FreeBSD tmux 3.3\n"
             "entry Local curl 8.9.0\nentry Local vim 9.1\nentry Off mine 1.0\n"
             "package curl 8.4.0 misc/curl Local\n"
             "package vim 9.2 misc/vim Local\n"
             "package tmux 3.3 misc/tmux freebsd\n"
             "package mine 1.0 misc/mine -\n"
             "package old 1.0 misc/old Gone\n");
  Inventory inv = installed();
  // The catalogue listed first answers, not the one a package came from: curl 8.4.0 from Local is
  // compared with FreeBSD's 8.5.0, not Local's 8.9.0. Only Local lists vim, and 9.2 is ahead of
  // its 9.1. The entry for mine is in the disabled repository, so it does not count. The package
  // old names a repository that is not among the catalogues; since both catalogues were read and
  // neither lists it, it is orphaned rather than unknown.
  std::vector<Package> want = {
      Package{"pkg", "2.8.4_2", "ports-mgmt/pkg", "FreeBSD", kCurrent, "2.8.4_2", "FreeBSD"},
      pkg("curl", "8.4.0", "Local", kUpdate, "8.5.0", "FreeBSD"),
      pkg("vim", "9.2", "Local", kAhead, "9.1", "Local"),
      pkg("tmux", "3.3", "freebsd", kCurrent, "3.3", "FreeBSD"),
      pkg("mine", "1.0", "", kOrphaned),
      pkg("old", "1.0", "Gone", kOrphaned),
  };
  EXPECT_EQ(inv.Packages, want);
  EXPECT_TRUE(inv.Compared);
  EXPECT_EQ(inv.Problem, "");
  std::vector<Catalogue> cats = {{"FreeBSD", true, base::Time::FromUnix(kT1, 120000000), ""},
                                 {"Local", true, base::Time::FromUnix(kT2), ""}};
  EXPECT_EQ(inv.Catalogues, cats);

  std::string json;
  {
    // This POSIX zone is called -03 and lies three hours west of UTC, so 08:05:03Z is written as
    // 05:05:03-03:00. The C library has to be told of the change with tzset, and once more after
    // the scope ends.
    testsupport::ScopedEnv tz("TZ", "<-03>3");
    tzset();
    json = *jsonio::Encode(inv.Catalogues);
  }
  tzset();
  // Local's time has no fraction, so none is written, and the empty problems are left out
  // altogether.
  EXPECT_EQ(json, R"([{"name":"FreeBSD","read":true,"modified":"2026-10-19T05:05:03.12-03:00"},)"
                  R"({"name":"Local","read":true,"modified":"2026-10-19T05:53:20-03:00"}])");
}

// Status 8 means that Stale has no catalogue on disk. FreeBSD lists curl 8.5.0, exactly the
// installed version, yet curl stays unknown because it came from Stale. The package mine names no
// repository, so calling it orphaned would need every catalogue read. The package pkg came from
// FreeBSD, which was read, so it is still judged.
TEST_F(InventoryTest, UnknownWhereTheCatalogueThatWouldJudgeWasNotRead) {
  host.WriteCatalogue("FreeBSD", kT1);
  host.Write(host.Baseline() +
             "repo FreeBSD enabled 0\nrepo Stale enabled 8\n"
             "entry FreeBSD pkg 2.8.4\nentry FreeBSD curl 8.5.0\n"
             "package curl 8.5.0 misc/curl Stale\n"
             "package mine 1.0 misc/mine -\n");
  Inventory inv = installed();
  std::vector<Package> want = {
      Package{"pkg", "2.8.4_2", "ports-mgmt/pkg", "FreeBSD", kAhead, "2.8.4", "FreeBSD"},
      pkg("curl", "8.5.0", "Stale", kUnknown),
      pkg("mine", "1.0", "", kUnknown),
  };
  EXPECT_EQ(inv.Packages, want);
  ASSERT_EQ(inv.Catalogues.size(), 2u);
  EXPECT_EQ(inv.Catalogues[1],
            (Catalogue{"Stale", false, {}, "no catalogue on disk; fetch it with pkg update on the host"}));
  EXPECT_TRUE(inv.Compared);
}

// Covers both ways to end with no catalogue: none enabled, and one enabled but missing from disk.
// In the second, the inventory's problem quotes the catalogue's own. The scenario holds a matching
// entry for pkg both times, so a state other than unknown would mean an unread catalogue had been
// used.
TEST_F(InventoryTest, NothingToCompareAgainst) {
  struct Case {
    std::string repos, problem;
  } cases[] = {
      {"repo Off disabled 0\n",
       "no repository is configured and enabled, so there is no catalogue to compare against; enable one in "
       "the host's pkg repository configuration and run pkg update"},
      {"repo FreeBSD enabled 8\n",
       "no usable catalogue (FreeBSD: no catalogue on disk; fetch it with pkg update on the host); fetch the "
       "catalogues with pkg update on the host"},
  };
  for (const auto& c : cases) {
    host.Write(host.Baseline() + c.repos + "entry FreeBSD pkg 2.8.4_2\n");
    Inventory inv = installed();
    EXPECT_FALSE(inv.Compared);
    EXPECT_EQ(inv.Problem, c.problem);
    EXPECT_EQ(inv.Packages,
              (std::vector<Package>{{"pkg", "2.8.4_2", "ports-mgmt/pkg", "FreeBSD", kUnknown}}));
  }
}

// One way for the FreeBSD catalogue to go wrong, with what should be reported for it and what
// curl's state then shows.
struct TroubleCase {
  std::string name;
  std::string scenario;  // about the catalogue FreeBSD; Local lists curl 9.0 and is read
  std::string problem;   // FreeBSD's
  bool read;             // FreeBSD's
  // curl 8.5.0, installed from Local and so always judged: current against
  // FreeBSD's entry when that catalogue is used, an update against Local's
  // when none of FreeBSD's entries was taken.
  State curl;
};

class CatalogueTrouble : public InventoryTest, public testing::WithParamInterface<TroubleCase> {};

// The scenario comes before Local's line, which makes FreeBSD the first catalogue and the first to
// answer for curl.
TEST_P(CatalogueTrouble, IsTheCataloguesProblem) {
  const TroubleCase& c = GetParam();
  host.WriteCatalogue("FreeBSD", kT1);
  host.WriteCatalogue("Local", kT2);
  // This case is picked by its name, so renaming it would put the dbdir line back. The package
  // lines are spelled out here so that the directory can be left out.
  std::string dbdir = c.name == "no_dbdir" ? "" : "dbdir " + host.DbDir() + "\n";
  host.Write("package pkg 2.8.4 ports-mgmt/pkg -\nfile pkg /usr/local/lib/libpkg.so.4\n" + dbdir +
             "package curl 8.5.0 misc/curl Local\n" + c.scenario +
             "repo Local enabled 0\nentry Local curl 9.0\n");
  Inventory inv = installed();
  ASSERT_EQ(inv.Catalogues.size(), 2u);
  const Catalogue& fb = inv.Catalogues[0];
  EXPECT_EQ(fb.Name, "FreeBSD");
  EXPECT_EQ(fb.Problem, c.problem);
  EXPECT_EQ(fb.Read, c.read);
  // Holds for every case: the catalogue was either not read, or read without a time that could be
  // relied on.
  EXPECT_TRUE(fb.Modified.IsZero());
  ASSERT_EQ(inv.Packages.size(), 2u);
  EXPECT_EQ(inv.Packages[1].State, c.curl);
  EXPECT_TRUE(inv.Compared);
}

// A readable catalogue with one entry, to which cases append their failure. Its curl equals the
// installed 8.5.0, so the state current shows that the entry was taken.
const std::string kFreeBSD = "repo FreeBSD enabled 0\nentry FreeBSD curl 8.5.0\n";

// In the first six cases FreeBSD is not read and curl is judged against Local's 9.0, an update. In
// the last two only the time is missing, so the entries still count and curl is current. Status 70
// has no meaning of its own here, so its number goes into the message. The lambda turns the case
// names into test names, which may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, CatalogueTrouble,
    testing::Values(
        TroubleCase{
            "unreadable", "repo FreeBSD enabled 12\n",
            "the catalogue cannot be read by this agent; check that the account it runs as can read the pkg "
            "database directory's repos",
            false, kUpdate},
        TroubleCase{
            "insecure", "repo FreeBSD enabled 13\n",
            "the catalogue is refused as insecure: its files are writable by other accounts; restore their "
            "ownership and modes",
            false, kUpdate},
        TroubleCase{"other_status", "repo FreeBSD enabled 70\n",
                    "libpkg could not check the catalogue (error 70); check it with pkg update on the host",
                    false, kUpdate},
        TroubleCase{"not_queryable", kFreeBSD + "repo-fail FreeBSD query\n",
                    "libpkg could not query this catalogue; fetch it again with pkg update on the host",
                    false, kUpdate},
        // Nothing of a broken catalogue is used, not even the entries read before the break.
        TroubleCase{"broken_off", kFreeBSD + "entry FreeBSD zsh 5.9\nrepo-fail FreeBSD break 1\n",
                    "the catalogue could not be read to the end; fetch it again with pkg update on the host",
                    false, kUpdate},
        TroubleCase{
            "empty", "repo FreeBSD enabled 0\n",
            "no packages could be read from this catalogue: libpkg did not open it, or it is empty; fetch it "
            "again with pkg update on the host",
            false, kUpdate},
        TroubleCase{
            "replaced", kFreeBSD + "repo-fail FreeBSD touch\n",
            "the catalogue was replaced while it was being read, so its timestamp is not reported; ask again",
            true, kCurrent},
        TroubleCase{
            "no_dbdir", kFreeBSD,
            "its timestamp could not be read: libpkg did not report its database directory; check PKG_DBDIR "
            "with pkg config on the host",
            true, kCurrent}),
    [](const auto& info) { return info.param.name; });

// The catalogue itself passes its access check with status 0; attaching it is what fails. That
// costs the comparison but not the inventory: the packages are still listed, with unknown states.
TEST_F(InventoryTest, CataloguesThatCannotBeAttached) {
  host.WriteCatalogue("FreeBSD", kT1);
  host.Write(host.Baseline() + kFreeBSD + "fail attach\n");
  Inventory inv = installed();
  EXPECT_EQ(
      inv.Catalogues,
      (std::vector<Catalogue>{{"FreeBSD",
                               false,
                               {},
                               "libpkg could not attach the catalogues to the package database; fetch them "
                               "again with pkg update on the host"}}));
  EXPECT_FALSE(inv.Compared);
  EXPECT_EQ(inv.Packages[0].State, kUnknown);
}

TEST_F(InventoryTest, DatabaseFailuresOnceLoaded) {
  host.Write(host.Baseline());
  // An absent error means available. Asking once here gets the library loaded, so the failures
  // below are met by a source that is already in use.
  ASSERT_FALSE(src.Available()) << src.Available().Text();
  struct Case {
    std::string extra, want;
  } cases[] = {
      {"local-access 8\n", "this host has no package database; install packages with pkg(8) first"},
      {"local-access 12\n",
       "the package database cannot be read by this agent; check that the account it runs as can read " +
           host.DbDir()},
      {"local-access 13\n",
       "the package database is refused as insecure: its files are writable by other accounts; restore their "
       "ownership and modes before asking again"},
      {"local-access 40\n",
       "libpkg could not check access to the package database; check it with pkg check on the host"},
      {"fail open\n", "the package database could not be opened; check it with pkg check on the host"},
      {"fail lock\n",
       "libpkg refused the package database's read lock; ask again shortly, and check it with pkg check on "
       "the host if it persists"},
      {"fail query\n", "the package database could not be queried; check it with pkg check on the host"},
      {"list-break 1\n",
       "the package database could not be read to the end; check it with pkg check on the host"},
  };
  // The same source is used throughout, and only the scenario changes. An unfinished package list,
  // as with list-break, is an error and not a shorter inventory, unlike trouble with a catalogue.
  for (const auto& c : cases) {
    host.Write(host.Baseline() + c.extra);
    auto got = src.Installed();
    ASSERT_FALSE(got.ok()) << c.extra;
    EXPECT_EQ(got.error().Text(), c.want);
    // Callers tell a host without a package database by this error value, so the text alone is not
    // enough.
    if (c.extra == "local-access 8\n") {
      EXPECT_TRUE(got.error().Is(ErrNoDatabase));
    }
  }
  // Without the baseline no database directory is reported, so the message describes the directory
  // in words instead of naming its path.
  host.Write("package pkg 2.8.4 - -\nfile pkg /usr/local/lib/libpkg.so.4\nlocal-access 12\n");
  EXPECT_EQ(
      src.Available().Text(),
      "the package database cannot be read by this agent; check that the account it runs as can read the pkg "
      "database directory");
}

// In these three scenarios the ownership adapter's check already fails, and the last line confirms
// that the library was never loaded to find that out.
TEST_F(InventoryTest, TheOwnershipCheckComesFirst) {
  host.Write("local-access 8\n");
  base::Error noDb = src.Available();
  EXPECT_EQ(noDb.Text(), "this host has no package database; install packages with pkg(8) first");
  EXPECT_TRUE(noDb.Is(ErrNoDatabase));
  // The text is for people, but the value must be the inventory's own and not the ownership
  // adapter's.
  EXPECT_FALSE(noDb.Is(pkgowner::ErrNoDatabase));

  host.Write("local-access 12\n");
  // The library is not loaded yet and cannot be asked for its directory, so the message names the
  // default path.
  EXPECT_EQ(src.Available().Text(),
            "the package database cannot be read by this agent; check that the account it runs as can read "
            "/var/db/pkg");

  host.Write(host.Baseline("2.9.1"));
  base::Error mismatch = src.Available();
  // The release mismatch keeps both identities: the inventory's own error wraps the ownership
  // adapter's, and the text carries both prefixes in that order.
  EXPECT_TRUE(mismatch.Is(ErrUnavailable));
  EXPECT_TRUE(mismatch.Is(pkgowner::ErrUnavailable));
  EXPECT_EQ(mismatch.Text(),
            "the package inventory is not available: package ownership is not available: libpkg release "
            "mismatch: the host has pkg 2.9.1 and this agent was built against 2.8.4; rebuild the agent "
            "against the installed pkg");
  EXPECT_FALSE(host.Loaded());
}

TEST_F(InventoryTest, WithoutTheLibrary) {
  std::filesystem::remove(host.library());
  base::Error err = src.Available();
  EXPECT_TRUE(err.Is(ErrUnavailable));
  EXPECT_TRUE(err.Is(pkgowner::ErrUnavailable));
  std::string prefix =
      "the package inventory is not available: package ownership is not available: libpkg.so.4: ";
  // Searching backwards from position 0 is a test for a prefix; the reason that follows it is not
  // pinned down.
  EXPECT_EQ(err.Text().rfind(prefix, 0), 0u) << err.Text();
  auto got = src.Installed();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), err.Text());
}

// Four threads make 25 calls each: threads 0 and 2 ask for the inventory, 1 and 3 for an owner, 50
// calls of either kind. Failures are counted in an atomic and checked after the join.
TEST_F(InventoryTest, OneLockForBothAdaptersUnderLoad) {
  host.WriteCatalogue("FreeBSD", kT1);
  host.Write(host.Baseline() + kFreeBSD +
             "package curl 8.5.0 misc/curl FreeBSD\nfile curl /usr/local/bin/curl\n");
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        bool ok = (t % 2 == 0) ? src.Installed().ok() : owners->Owners({"/usr/local/bin/curl"}).ok();
        if (!ok) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  FakepkgCounters c = host.Counters();
  // With a lock for each adapter, an inventory and an ownership query could each have a database
  // open at the same moment; a maximum of 1 shows that they take turns.
  EXPECT_EQ(c.max_dbs_open, 1);
  EXPECT_GE(c.opens, 50);
}

// Uses a fake library that lacks pkgdb_repo_query, a function the inventory loader asks for by
// name.
class InventoryWithoutRepoQuery : public InventoryTest {
 protected:
  InventoryWithoutRepoQuery() : InventoryTest(Variant::kWithoutRepoQuery) {}
};

// The missing function makes the inventory unavailable, while the ownership adapter, with its own
// loader, goes on answering from the same library. The message has no ownership prefix, since that
// check passed.
TEST_F(InventoryWithoutRepoQuery, OwnershipStillAnswers) {
  host.Write(host.Baseline());
  const std::string want =
      "the package inventory is not available: libpkg.so.4: libpkg lacks pkgdb_repo_query; install or "
      "reinstall pkg on the host";
  EXPECT_EQ(src.Available().Text(), want);
  EXPECT_TRUE(src.Available().Is(ErrUnavailable));
  auto got = src.Installed();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), want);
  auto owned = owners->Owners({"/usr/local/lib/libpkg.so.4"});
  ASSERT_TRUE(owned.ok()) << owned.error().Text();
  EXPECT_TRUE((*owned)[0].Owned);
}

TEST(Inventory, DefaultIsOneLibrarySource) {
  EXPECT_EQ(Default(), Default());
  // The cast tells the library-backed source from the Unavailable placeholder, which is also a
  // Source.
  EXPECT_NE(dynamic_cast<libpkg*>(Default().get()), nullptr);
}

}  // namespace
}  // namespace pkginventory
