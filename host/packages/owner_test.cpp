#include "host/packages/owner.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/packages/testing/host.h"
#include "host/root/root.h"
#include "internal/jsonio/encode.h"
#include "testsupport/fakeroot.h"

namespace pkgowner {
namespace {

using fakepkg::Host;
using fakepkg::Variant;

// Declaration order matters: db is built on loader, so loader must come before it. TearDown runs
// while all three still exist and checks that the test left nothing open. Counters gives zeros for
// a library that is not loaded, so these checks bear on one still loaded when the test ends.
class OwnerTest : public testing::Test {
 protected:
  explicit OwnerTest(Variant v = Variant::kFull) : host(v), db(loader) {}
  void TearDown() override {
    FakepkgCounters c = host.Counters();
    EXPECT_EQ(c.dbs_open, 0);
    EXPECT_EQ(c.locks_held, 0);
    EXPECT_EQ(c.iterators_open, 0);
    EXPECT_EQ(c.packages_open, 0);
    EXPECT_EQ(c.misuse, 0) << host.LastMisuse();
  }

  Host host;
  pkgload::OwnerLoader loader;
  libpkg db;
};

TEST_F(OwnerTest, OwnedAndUnownedPathsInRequestOrder) {
  host.Write(host.Baseline() +
             "package quorvane-host 0.2.0 sysutils/quorvane-host FreeBSD\n"
             "file quorvane-host /usr/local/sbin/quorvane-host\n");
  // Available returns an error, so false means that ownership can be asked for.
  ASSERT_FALSE(db.Available()) << db.Available().Text();
  auto got = db.Owners({"/usr/local/sbin/quorvane-host", "/etc/passwd", "/usr/local/sbin/quorvane-host"});
  ASSERT_TRUE(got.ok()) << got.error().Text();
  Ownership agent{"/usr/local/sbin/quorvane-host", true, "quorvane-host", "0.2.0", "sysutils/quorvane-host"};
  // The repeated path is answered twice, in its own places, and the unowned one carries nothing
  // but its path.
  EXPECT_EQ(*got, (std::vector<Ownership>{agent, {.Path = "/etc/passwd"}, agent}));
  // The encoded form leaves out package, version and origin for an unowned path instead of writing
  // them empty.
  EXPECT_EQ(
      *jsonio::Encode(*got),
      R"([{"path":"/usr/local/sbin/quorvane-host","owned":true,"package":"quorvane-host","version":"0.2.0",)"
      R"("origin":"sysutils/quorvane-host"},{"path":"/etc/passwd","owned":false},)"
      R"({"path":"/usr/local/sbin/quorvane-host","owned":true,"package":"quorvane-host","version":"0.2.0",)"
      R"("origin":"sysutils/quorvane-host"}])");
}

// One pattern refuses the whole request, the good path before it included, and does so before the
// library is even loaded.
TEST_F(OwnerTest, BadPathsNeverReachTheLibrary) {
  auto got = db.Owners({"/usr/local/bin/ok", "/usr/local/bin/*"});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), R"(paths: "/usr/local/bin/*" is a pattern; name files)");
  EXPECT_FALSE(host.Loaded());
}

TEST_F(OwnerTest, ReleaseCheck) {
  struct Case {
    std::string scenario;
    std::string want;  // empty: accepted
  } cases[] = {
      {host.Baseline("2.8.4_2"), ""},
      {host.Baseline("2.8.9"), ""},
      {host.Baseline("2.9.0"),
       "package ownership is not available: libpkg release mismatch: the host has pkg 2.9.0 and this agent "
       "was built against 2.8.4; rebuild the agent against the installed pkg"},
      {"package pkg-devel 2.8.99 ports-mgmt/pkg-devel -\nfile pkg-devel /usr/local/lib/libpkg.so.4\n", ""},
      {"package Pkg 2.8.4 ports-mgmt/pkg -\nfile Pkg /usr/local/lib/libpkg.so.4\n",
       "package ownership is not available: /usr/local/lib/libpkg.so.4 is not recorded as part of the pkg "
       "package, so its release cannot be checked; reinstall pkg on the host"},
      {"package pkg 2.8.4 ports-mgmt/pkg -\n",
       "package ownership is not available: /usr/local/lib/libpkg.so.4 is not recorded as part of the pkg "
       "package, so its release cannot be checked; reinstall pkg on the host"},
  };
  for (const auto& c : cases) {
    // A fresh adapter and loader for each: an accepted library stays accepted.
    pkgload::OwnerLoader l;
    libpkg fresh(l);
    host.Write(c.scenario);
    base::Error err = fresh.Available();
    // An accepted release gives no error, whose text is empty, so one comparison serves both
    // outcomes.
    EXPECT_EQ(err.Text(), c.want) << c.scenario;
    if (err) {
      EXPECT_TRUE(err.Is(ErrUnavailable));
    }
    l.cb_unload();
  }
}

// A refused release must not stick: once the scenario names a matching one, the next call loads
// the library anew and accepts it.
TEST_F(OwnerTest, MismatchUnloadsAndTheNextCallChecksAgain) {
  host.Write(host.Baseline("2.9.0"));
  base::Error err = db.Available();
  ASSERT_TRUE(err);
  EXPECT_FALSE(host.Loaded());
  host.Write(host.Baseline("2.8.4"));
  EXPECT_FALSE(db.Available()) << db.Available().Text();
  EXPECT_TRUE(host.Loaded());
  // Once accepted, the release is not checked again.
  host.Write(host.Baseline("2.9.0"));
  EXPECT_FALSE(db.Available());
  // The counters live inside the library and start again with each load, so the 1 belongs to the
  // second load alone and shows that the third call did not initialise again.
  EXPECT_EQ(host.Counters().init_calls, 1);
}

// Status 8 from pkgdb_access stops the check before a release can be read. That says nothing
// against the library, so it stays loaded, and a single pkg_init serves both calls.
TEST_F(OwnerTest, OtherReleaseCheckFailuresKeepTheLibrary) {
  host.Write("local-access 8\n");
  base::Error err = db.Available();
  EXPECT_EQ(
      err.Text(),
      "this host has no package database; install packages with pkg(8) first, or ask a host that has them");
  EXPECT_TRUE(err.Is(ErrNoDatabase));
  EXPECT_FALSE(err.Is(ErrUnavailable));
  EXPECT_TRUE(host.Loaded());
  host.Write(host.Baseline());
  EXPECT_FALSE(db.Available());
  EXPECT_EQ(host.Counters().init_calls, 1);
}

TEST_F(OwnerTest, DatabaseFailures) {
  host.Write(host.Baseline());
  // Gets the release accepted first, so that the failures below come from the database and not
  // from the release check.
  ASSERT_FALSE(db.Available());
  // Available and Owners must give the same text for each failure. "local-access 5" and "fail
  // open" need different texts, although cb_open reports a failed open as 5 too. In the "fail
  // lock" case the database is already open, so TearDown also proves that cb_open closed it.
  struct Case {
    std::string extra, want;
  } cases[] = {
      {"local-access 12\n",
       "the package database cannot be read by this agent; check that the account it runs as can read "
       "/var/db/pkg"},
      {"local-access 13\n",
       "the package database is refused as insecure: its files are writable by other accounts; restore their "
       "ownership and modes before asking again"},
      {"local-access 5\n",
       "libpkg could not check access to the package database; check it with pkg check on the host"},
      {"fail open\n", "the package database could not be opened; check it with pkg check on the host"},
      {"fail lock\n",
       "libpkg refused the package database's read lock; ask again shortly, and check it with pkg check on "
       "the host if it persists"},
  };
  for (const auto& c : cases) {
    host.Write(host.Baseline() + c.extra);
    EXPECT_EQ(db.Available().Text(), c.want);
    auto got = db.Owners({"/usr/local/lib/libpkg.so.4"});
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

// The "-" leaves the broken package without a version, so cb_which finds a name only and gives -1.
// The error names that path, and the answer for the path before it is not returned.
TEST_F(OwnerTest, AnUnanswerablePathFailsTheWholeCall) {
  host.Write(host.Baseline());
  ASSERT_FALSE(db.Available());
  host.Write(host.Baseline() + "package broken - - -\nfile broken /usr/local/bin/broken\n");
  auto got = db.Owners({"/usr/local/lib/libpkg.so.4", "/usr/local/bin/broken", "/etc/rc"});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(
      got.error().Text(),
      "the package database could not answer for /usr/local/bin/broken; check it with pkg check on the host");
}

TEST_F(OwnerTest, WithoutTheLibrary) {
  std::filesystem::remove(host.library());
  base::Error err = db.Available();
  EXPECT_TRUE(err.Is(ErrUnavailable));
  // rfind from position 0 tests for a prefix; what follows the library's path is left open.
  EXPECT_EQ(err.Text().rfind("package ownership is not available: libpkg.so.4: " + host.library() + ": ", 0),
            0u)
      << err.Text();
}

// A plain TEST, because the fixture's Host would set up the very root that has to be absent here.
TEST(Owner, WithoutAHostRoot) {
  testsupport::NoHostRoot env;
  pkgload::OwnerLoader loader;
  libpkg db(loader);
  base::Error err = db.Available();
  EXPECT_TRUE(err.Is(ErrUnavailable));
  EXPECT_EQ(err.Text().rfind(
                "package ownership is not available: libpkg.so.4: this machine has no FreeBSD host", 0),
            0u)
      << err.Text();
}

// Swaps in a library built without pkgdb_query_which; the rest of the fixture is unchanged.
class OwnerWithoutWhich : public OwnerTest {
 protected:
  OwnerWithoutWhich() : OwnerTest(Variant::kWithoutQueryWhich) {}
};

// A single function that cannot be resolved makes the whole library unavailable, and the reason
// names it. Owners must fail in the same way without Available having succeeded.
TEST_F(OwnerWithoutWhich, LacksIsTheReason) {
  host.Write(host.Baseline());
  EXPECT_EQ(db.Available().Text(),
            "package ownership is not available: libpkg.so.4: libpkg lacks pkgdb_query_which");
  auto got = db.Owners({"/etc/rc"});
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(ErrUnavailable));
}

// Repeated calls must give the same adapter, and the cast shows that it is the libpkg one.
TEST(Owner, DefaultIsOneLibraryAdapter) {
  EXPECT_EQ(Default(), Default());
  EXPECT_NE(dynamic_cast<libpkg*>(Default().get()), nullptr);
}

}  // namespace
}  // namespace pkgowner
