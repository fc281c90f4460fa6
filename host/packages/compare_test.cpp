/*
 * Checks the comparison rules, the catalogue paths, the file-time stamps and the JSON form of the
 * results. The pure rules run over tables of cases, while the Stamp fixture sets the times of a
 * real file in a temporary directory, because the stamping code reads the disk. Messages are
 * compared word for word, so a rewording in the code needs the same change here.
 */
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "host/packages/inventory.h"
#include "internal/jsonio/encode.h"
#include "testsupport/tempdir.h"

namespace pkginventory {
namespace {

Catalogue cat(std::string name, bool read) { return Catalogue{.Name = std::move(name), .Read = read}; }

struct ComparableCase {
  // Becomes the gtest case name through the lambda below, so it must be unique and hold only
  // letters, digits and underscores.
  std::string name;
  std::string repository;
  std::vector<Catalogue> catalogues;
  bool want;
};

class ComparableTest : public testing::TestWithParam<ComparableCase> {};

TEST_P(ComparableTest, Judged) {
  EXPECT_EQ(Comparable(GetParam().repository, GetParam().catalogues), GetParam().want);
}

// "Gone" is a repository that no catalogue is named after, and it must behave like an unrecorded
// one: a single unread catalogue is enough to refuse. own_read_other_case puts the unread
// catalogue first, so the search has to go on past it and match without regard to case.
INSTANTIATE_TEST_SUITE_P(
    Cases, ComparableTest,
    testing::Values(
        ComparableCase{"no_catalogues", "FreeBSD", {}, false},
        ComparableCase{"own_read", "FreeBSD", {cat("FreeBSD", true), cat("Local", false)}, true},
        ComparableCase{"own_read_other_case", "freebsd", {cat("Local", false), cat("FreeBSD", true)}, true},
        ComparableCase{"own_unread", "Local", {cat("FreeBSD", true), cat("Local", false)}, false},
        ComparableCase{"unrecorded_one_unread", "", {cat("FreeBSD", true), cat("Local", false)}, false},
        ComparableCase{"unrecorded_all_read", "", {cat("FreeBSD", true), cat("Local", true)}, true},
        ComparableCase{"unconfigured_one_unread", "Gone", {cat("FreeBSD", true), cat("Local", false)}, false},
        ComparableCase{"unconfigured_all_read", "Gone", {cat("FreeBSD", true)}, true},
        ComparableCase{"none_read", "", {cat("FreeBSD", false)}, false}),
    [](const auto& info) { return info.param.name; });

TEST(StateFor, EveryOutcome) {
  EXPECT_EQ(StateFor(false, 0), kOrphaned);
  EXPECT_EQ(StateFor(true, 0), kCurrent);
  EXPECT_EQ(StateFor(true, -1), kUpdate);
  EXPECT_EQ(StateFor(true, 1), kAhead);
  // 2 is outside the three results that StateFor accepts as an order.
  EXPECT_EQ(StateFor(true, 2), kUnknown);
}

TEST(Compare, RemoteFieldsOnlyWhenJudgedAgainstAnEntry) {
  Index idx;
  idx.Add("curl", {"8.5.0", "FreeBSD"});
  idx.Add("curl", {"9.0.0", "Local"});  // a later catalogue never answers
  idx.Add("odd", {"1", "FreeBSD"});
  // Compare passes the installed version first, so "8.4.0" against "8.5.0" gives -1, an update.
  // Plain string order is enough for the single-digit parts used here. The installed version "odd"
  // yields 5, which is no valid order and must leave the remote fields empty although the index
  // has an entry.
  auto cmp = [](const std::string& a, const std::string& b) {
    return a == "odd" ? 5 : a.compare(b) < 0 ? -1 : a == b ? 0 : 1;
  };
  struct Case {
    std::string name, version;
    bool comparable;
    Package want;
  } cases[] = {
      {"curl", "8.4.0", true, {.State = kUpdate, .RemoteVersion = "8.5.0", .RemoteRepository = "FreeBSD"}},
      {"curl", "8.5.0", true, {.State = kCurrent, .RemoteVersion = "8.5.0", .RemoteRepository = "FreeBSD"}},
      {"curl", "8.6.0", true, {.State = kAhead, .RemoteVersion = "8.5.0", .RemoteRepository = "FreeBSD"}},
      {"curl", "8.4.0", false, {.State = kUnknown}},
      {"vim", "9.0", true, {.State = kOrphaned}},
      {"odd", "odd", true, {.State = kUnknown}},
  };
  for (const auto& c : cases) {
    Package p{.Name = c.name, .Version = c.version};
    Compare(p, idx, c.comparable, cmp);
    // Name and version are filled in so that whole packages can be compared, which also catches a
    // change to a field that Compare should leave alone.
    Package want = c.want;
    want.Name = c.name;
    want.Version = c.version;
    EXPECT_EQ(p, want) << c.name << " " << c.version;
  }
}

TEST(Summarise, WhyNothingWasCompared) {
  Inventory none = Summarise({}, {});
  EXPECT_FALSE(none.Compared);
  EXPECT_EQ(none.Problem,
            "no repository is configured and enabled, so there is no catalogue to compare against; enable "
            "one in the host's pkg repository configuration and run pkg update");
  // Empty lists must be written as [] rather than null or left out. The problem text can be pasted
  // in unescaped because it holds no quote, backslash or control character.
  EXPECT_EQ(
      *jsonio::Encode(none),
      std::string(R"({"packages":[],"catalogues":[],"compared":false,"problem":")") + none.Problem + "\"}");

  Catalogue a = cat("FreeBSD", false);
  a.Problem = "no catalogue on disk; fetch it with pkg update on the host";
  Catalogue b = cat("Local", false);
  b.Problem = "broken";
  // The reasons are joined in catalogue order, each behind its repository's name.
  Inventory two = Summarise({}, {a, b});
  EXPECT_EQ(two.Problem,
            "no usable catalogue (FreeBSD: no catalogue on disk; fetch it with pkg update on the host; "
            "Local: broken); fetch the catalogues with pkg update on the host");

  // One read catalogue is enough for Compared, and the failure of the other stays on that
  // catalogue instead of reaching the inventory's Problem.
  Inventory read = Summarise({}, {a, cat("Local", true)});
  EXPECT_TRUE(read.Compared);
  EXPECT_EQ(read.Problem, "");
}

TEST(CatalogueFile, NamesAndDirectories) {
  struct Case {
    // want holds the cleaned path when ok is true and the error text otherwise. The name with a
    // NUL is built with an explicit length, since a plain literal would end at "a".
    std::string dbdir, name, want;
    bool ok;
  } cases[] = {
      {"/var/db/pkg", "FreeBSD", "/var/db/pkg/repos/FreeBSD/db", true},
      {"/var/db/pkg/", "FreeBSD-kmods", "/var/db/pkg/repos/FreeBSD-kmods/db", true},
      {"var/db/pkg", "FreeBSD", R"(package database directory "var/db/pkg" is not absolute)", false},
      {"", "FreeBSD", R"(package database directory "" is not absolute)", false},
      {"/var/db/pkg", "", R"(repository name "" cannot name a catalogue)", false},
      {"/var/db/pkg", ".", R"(repository name "." cannot name a catalogue)", false},
      {"/var/db/pkg", "..", R"(repository name ".." cannot name a catalogue)", false},
      {"/var/db/pkg", "../../etc", R"(repository name "../../etc" cannot name a catalogue)", false},
      {"/var/db/pkg", std::string("a\0b", 3), R"(repository name "a\x00b" cannot name a catalogue)", false},
  };
  for (const auto& c : cases) {
    auto got = CatalogueFile(c.dbdir, c.name);
    ASSERT_EQ(got.ok(), c.ok) << c.want;
    EXPECT_EQ(got.ok() ? *got : got.error().Text(), c.want);
  }
}

class Stamp : public testing::Test {
 protected:
  void SetUp() override {
    dir.Write("repos/FreeBSD/db", "x");
    // The nanoseconds are not zero, so a stamp that kept only whole seconds would fail the tests.
    setTime(1792397103, 250000000);
  }
  void setTime(long sec, long nsec) {
    // The first entry is the access time and the second the modification time; only the latter is
    // read by the code under test.
    struct timespec t[2] = {{sec, nsec}, {sec, nsec}};
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_EQ(::utimensat(AT_FDCWD, dir.Sub("repos/FreeBSD/db").c_str(), t, 0), 0);
  }
  testsupport::TempDir dir;
};

TEST_F(Stamp, TakesTheFileTime) {
  Catalogue c = cat("FreeBSD", true);
  stampModified(c, dir.path());
  EXPECT_EQ(c.Modified, base::Time::FromUnix(1792397103, 250000000));
  EXPECT_EQ(c.Problem, "");
  // With the file untouched, the second look must keep the time and add no problem.
  confirmModified(c, dir.path());
  EXPECT_EQ(c.Modified, base::Time::FromUnix(1792397103, 250000000));
  EXPECT_EQ(c.Problem, "");
}

TEST_F(Stamp, ReplacedWhileRead) {
  Catalogue c = cat("FreeBSD", true);
  stampModified(c, dir.path());
  // Moving the time on by 0.75 s stands for a replacement, since the code compares only times and
  // not contents.
  setTime(1792397104, 0);
  confirmModified(c, dir.path());
  EXPECT_TRUE(c.Modified.IsZero());
  // The entries that were read stay usable; only the time is withheld.
  EXPECT_TRUE(c.Read);
  EXPECT_EQ(
      c.Problem,
      "the catalogue was replaced while it was being read, so its timestamp is not reported; ask again");
}

TEST_F(Stamp, Unreadable) {
  Catalogue none = cat("FreeBSD", true);
  stampModified(none, "");
  EXPECT_EQ(none.Problem,
            "its timestamp could not be read: libpkg did not report its database directory; check PKG_DBDIR "
            "with pkg config on the host");
  // No file was written for "Gone", so the stat itself fails, whereas the empty directory above is
  // refused before a path is built.
  Catalogue missing = cat("Gone", true);
  stampModified(missing, dir.path());
  EXPECT_EQ(missing.Problem,
            "its timestamp could not be read: stat " + dir.path() +
                "/repos/Gone/db: no such file or directory; fetch it again with pkg update on the host");
  EXPECT_TRUE(missing.Read);
  EXPECT_TRUE(missing.Modified.IsZero());
}

TEST(CatalogueJSON, ModifiedInTheLocalZoneAndLeftOutWhenUnknown) {
  Catalogue c = cat("FreeBSD", true);
  c.Modified = base::Time::FromUnix(1792397103, 120000000);
  Catalogue d = cat("Local", false);
  d.Problem = "p";
  std::string got;
  {
    // POSIX zone strings count westward, so -5:30 lies east of UTC: 08:05:03 UTC is written as
    // 13:35:03+05:30. tzset makes the C library take up the new value, and the second call comes
    // after the block so that tz is already gone.
    testsupport::ScopedEnv tz("TZ", "<+0530>-5:30");
    tzset();
    got = *jsonio::Encode(std::vector<Catalogue>{c, d});
  }
  tzset();
  // The fraction loses its trailing zeros, 120000000 ns becoming .12, and the unread catalogue has
  // no "modified" key at all.
  EXPECT_EQ(got, R"([{"name":"FreeBSD","read":true,"modified":"2026-10-19T13:35:03.12+05:30"},)"
                 R"({"name":"Local","read":false,"problem":"p"}])");
  // An empty repository is still written, while the remote fields of an orphaned package are left
  // out.
  Package p{.Name = "vim", .Version = "9.1", .Origin = "editors/vim", .State = kOrphaned};
  EXPECT_EQ(*jsonio::Encode(p),
            R"({"name":"vim","version":"9.1","origin":"editors/vim","repository":"","state":"orphaned"})");
}

}  // namespace
}  // namespace pkginventory
