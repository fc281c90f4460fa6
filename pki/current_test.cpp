#include "pki/current.h"

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "internal/fsutil/files.h"
#include "pki/rollover.h"
#include "testsupport/tempdir.h"

namespace pki {
namespace {

namespace fs = std::filesystem;

constexpr timespec kOld = {1700000000, 0};
constexpr auto kDay = std::chrono::hours(24);

// Sets the time of everything under dir (and of dir) to kOld, so no time is
// close enough to a reading to keep it from being kept.
void age(const std::string& dir) { testsupport::AgeTree(dir, kOld); }

// Overwrites the file in place (same inode, same size) and moves its time
// by a nanosecond from the aged one: only the time tells the change.
void rewriteSameSize(const std::string& path) {
  auto size = fs::file_size(path);
  {
    std::ofstream out(path, std::ios::in | std::ios::out | std::ios::binary);
    out << std::string(size, ' ');
  }
  testsupport::SetTimes(path, {kOld.tv_sec, 1});
}

struct Fixture {
  testsupport::TempDir tmp;
  std::string dir = tmp.Sub("pki/authority");
  Authority made;

  explicit Fixture(base::Time now = base::Time::Now()) {
    base::Made created;
    auto a = Create(dir, "host.example", {}, now, created);
    EXPECT_TRUE(a.ok()) << a.error().Text();
    if (a.ok()) made = *a;
    age(dir);
  }

  // Current, and how many readings of the files it took.
  std::pair<base::Result<std::shared_ptr<const Authority>>, uint64_t> current() const {
    uint64_t before = CurrentReads();
    auto a = Current(dir);
    return {std::move(a), CurrentReads() - before};
  }
};

TEST(CurrentAuthority, UnchangedFilesAreNotReadAgain) {
  Fixture f;
  auto [first, n1] = f.current();
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_EQ(n1, 1u);
  EXPECT_EQ((*first)->Intermediate, f.made.Intermediate);
  EXPECT_TRUE((*first)->RootKeyPresent);
  for (int i = 0; i < 3; ++i) {
    auto [again, n] = f.current();
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(again->get(), first->get());
  }
  // It signs as the opened one does.
  auto leaf = (*first)->Issue({.CommonName = "a.example",
                               .Names = {"a.example"},
                               .Purpose = kPurposeServer,
                               .PublicKey = *NewServiceKey()});
  ASSERT_TRUE(leaf.ok()) << leaf.error().Text();
  EXPECT_TRUE(f.made.Issued(*leaf));
}

TEST(CurrentAuthority, FreshFilesAreReadEveryTime) {
  // A reading with a time within the clock tick of the files could miss a
  // change written right after it: it is used once.
  testsupport::TempDir tmp;
  const std::string dir = tmp.Sub("pki/authority");
  base::Made made;
  ASSERT_TRUE(Create(dir, "host.example", {}, {}, made).ok());
  for (int i = 0; i < 2; ++i) {
    uint64_t before = CurrentReads();
    ASSERT_TRUE(Current(dir).ok());
    EXPECT_EQ(CurrentReads() - before, 1u);
  }
}

TEST(CurrentAuthority, ErrorsAreNotKept) {
  testsupport::TempDir tmp;
  const std::string dir = tmp.Sub("pki/authority");
  ASSERT_FALSE(fsutil::MkdirAll(dir, 0700));
  age(tmp.path());
  for (int i = 0; i < 2; ++i) {
    uint64_t before = CurrentReads();
    auto a = Current(dir);
    ASSERT_FALSE(a.ok());
    EXPECT_FALSE(a.error().Is(ErrNoAuthority)) << a.error().Text();
    EXPECT_EQ(CurrentReads() - before, 1u);
  }
}

// That there is no authority is kept, with the directories above it
// recorded up to one that exists, until anyone makes one or sets one aside.
TEST(CurrentAuthority, NoAuthorityIsKeptUntilOneAppears) {
  const std::vector<std::pair<std::string, std::function<void(const std::string&)>>> cases = {
      {"made",
       [](const std::string& dir) {
         base::Made made;
         ASSERT_TRUE(Create(dir, "host.example", {}, {}, made).ok());
       }},
      {"set_aside_by_another_process",
       [](const std::string& dir) { ASSERT_FALSE(fsutil::MkdirAll(previousDir(dir), 0700)); }},
      {"its_parent_made_empty",
       [](const std::string& dir) { ASSERT_FALSE(fsutil::MkdirAll(fsutil::Dir(dir), 0700)); }},
  };
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    testsupport::TempDir tmp;
    const std::string dir = tmp.Sub("var/db/pki/authority");
    age(tmp.path());
    for (uint64_t want : {1u, 0u, 0u}) {
      uint64_t before = CurrentReads();
      auto a = Current(dir);
      ASSERT_FALSE(a.ok());
      EXPECT_TRUE(a.error().Is(ErrNoAuthority)) << a.error().Text();
      EXPECT_EQ(CurrentReads() - before, want);
    }
    change(dir);
    uint64_t before = CurrentReads();
    auto a = Current(dir);
    EXPECT_EQ(CurrentReads() - before, 1u);
    if (name == "made") {
      EXPECT_TRUE(a.ok()) << a.error().Text();
    }
    if (name == "set_aside_by_another_process") {
      EXPECT_TRUE(!a.ok() && a.error().Is(ErrSetAside));
    }
    if (name == "its_parent_made_empty") {
      EXPECT_TRUE(!a.ok() && a.error().Is(ErrNoAuthority));
    }
  }
}

TEST(CurrentAuthority, SeesEveryChangeOnDisk) {
  struct Case {
    std::string name;
    // Changes the files as another process would, after the authority was
    // read and kept.
    std::function<void(Fixture&)> change;
    // What Current then gives: a check of the authority, or of the error.
    std::function<void(const base::Result<std::shared_ptr<const Authority>>&, const Fixture&)> want;
  };
  const std::vector<Case> cases = {
      {"rollover",
       [](Fixture& f) {
         base::Made rolledOver;
         auto b = Rollover(f.made, {}, base::Time::Now(), rolledOver);
         ASSERT_TRUE(b.ok()) << b.error().Text();
       },
       [](const auto& a, const Fixture& f) {
         ASSERT_TRUE(a.ok()) << a.error().Text();
         EXPECT_NE((*a)->Intermediate, f.made.Intermediate);
         ASSERT_EQ((*a)->Retired.size(), 1u);
         EXPECT_EQ((*a)->Retired[0].Cert, f.made.Intermediate);
       }},
      {"root_key_taken_off",
       [](Fixture& f) {
         fs::remove(fsutil::Join(f.dir, "root.key"));
         testsupport::SetTimes(f.dir, kOld);
       },
       [](const auto& a, const Fixture&) {
         ASSERT_TRUE(a.ok()) << a.error().Text();
         EXPECT_FALSE((*a)->RootKeyPresent);
       }},
      {"info_rewritten_in_place",
       [](Fixture& f) { rewriteSameSize(fsutil::Join(f.dir, "authority.json")); },
       [](const auto& a, const Fixture&) {
         ASSERT_TRUE(a.ok()) << a.error().Text();
         EXPECT_EQ((*a)->Info.Hostname, "");  // no longer JSON: Info left empty
       }},
      {"intermediate_key_opened_to_others",
       [](Fixture& f) { ASSERT_EQ(::chmod(fsutil::Join(f.dir, "intermediate.key").c_str(), 0644), 0); },
       [](const auto& a, const Fixture&) { EXPECT_FALSE(a.ok()); }},
      {"set_aside",
       [](Fixture& f) { fs::rename(f.dir, previousDir(f.dir)); },
       [](const auto& a, const Fixture&) {
         ASSERT_FALSE(a.ok());
         EXPECT_TRUE(a.error().Is(ErrSetAside));
       }},
      {"replaced_by_another_authority",
       [](Fixture& f) {
         fs::remove_all(f.dir);
         base::Made made;
         ASSERT_TRUE(Create(f.dir, "other.example", {}, {}, made).ok());
         age(f.dir);
       },
       [](const auto& a, const Fixture& f) {
         ASSERT_TRUE(a.ok()) << a.error().Text();
         EXPECT_NE((*a)->Root, f.made.Root);
         EXPECT_EQ((*a)->Info.Hostname, "other.example");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(base::Time::Now().Add(-400 * kDay));
    auto [before, n] = f.current();
    ASSERT_TRUE(before.ok());
    ASSERT_EQ(f.current().second, 0u);  // kept
    c.change(f);
    auto [after, reads] = f.current();
    EXPECT_EQ(reads, 1u);
    c.want(after, f);
    if (!after.ok()) continue;
    // Kept again once its files have settled.
    age(f.dir);
    auto [settled, n2] = f.current();
    ASSERT_TRUE(settled.ok());
    EXPECT_EQ(n2, 1u);
    EXPECT_EQ(f.current().second, 0u);
    EXPECT_EQ(f.current().first->get(), settled->get());
  }
}

TEST(CurrentAuthority, ARetiredIntermediateRemovedIsSeen) {
  Fixture f(base::Time::Now().Add(-400 * kDay));
  base::Made rolledOver;
  auto b = Rollover(f.made, {}, base::Time::Now(), rolledOver);
  ASSERT_TRUE(b.ok()) << b.error().Text();
  age(f.dir);
  auto [first, n] = f.current();
  ASSERT_TRUE(first.ok());
  ASSERT_EQ((*first)->Retired.size(), 1u);
  ASSERT_EQ(f.current().second, 0u);
  // A retired intermediate's key rewritten in place is a change too.
  const std::string retired = fsutil::Join(fsutil::Join(f.dir, "retired"), (*first)->Retired[0].ID);
  rewriteSameSize(fsutil::Join(retired, "retired.json"));
  auto broken = Current(f.dir);
  EXPECT_FALSE(broken.ok());
  fs::remove_all(retired);
  age(f.dir);
  auto after = Current(f.dir);
  ASSERT_TRUE(after.ok()) << after.error().Text();
  EXPECT_TRUE((*after)->Retired.empty());
}

}  // namespace
}  // namespace pki
