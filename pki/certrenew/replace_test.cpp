// The guarded replacement every change of a certificate a service uses
// makes: the reload it owes is on disk before the entry changes, the copy
// kept is what the services last loaded, and a replacement that cannot be
// made, or guarded, leaves the entry and the journal as they were.
#include <chrono>
#include <filesystem>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "internal/fsutil/files.h"
#include "internal/fsutil/testing/flushfault.h"
#include "pki/authority.h"
#include "pki/certrenew/certrenew.h"
#include "pki/checks.h"
#include "pki/installca/testing/machine.h"
#include "testsupport/tempdir.h"

namespace certrenew {
namespace {

using installca::testing::Machine;
using namespace std::chrono_literals;

constexpr const char* kEntry = "quorvane-web";

class Replacing : public ::testing::Test {
 protected:
  void SetUp() override { installca::testing::MustEnsure(c); }

  // A new certificate for the entry, on the key it keeps or on another.
  std::pair<pki::Cert, std::vector<pki::Cert>> renewed(bool itsKey = true) {
    auto ca = pki::Open(c.AuthorityDir);
    EXPECT_TRUE(ca.ok()) << ca.error().Text();
    auto key = itsKey ? cd.store.Key(kEntry) : pki::NewServiceKey();
    EXPECT_TRUE(key.ok());
    if (!ca.ok() || !key.ok()) return {};
    auto leaf = ca->Issue(pki::IssueRequest{.CommonName = "box7",
                                            .Names = {"box7"},
                                            .Purpose = pki::kPurposeServer,
                                            .PublicKey = *key,
                                            .Now = c.Now});
    EXPECT_TRUE(leaf.ok()) << leaf.error().Text();
    return {leaf.ok() ? *leaf : pki::Cert(), ca->ChainAt(c.Now)};
  }

  base::Result<Replaced> replace(bool itsKey = true) {
    auto held = OpenForChange(c, 0ms);
    if (!held) return held.error();
    auto [leaf, chain] = renewed(itsKey);
    auto e = cd.store.Get(kEntry);
    if (!e) return e.error();
    base::Made made;
    return Replace(cd, *held, kEntry, leaf, chain, e->Meta, made);
  }

  std::vector<certstore::Snapshot> owed() const {
    auto records = cd.store.OwedReloads();
    EXPECT_TRUE(records.ok()) << records.error().Text();
    return records.ok() ? *records : std::vector<certstore::Snapshot>{};
  }

  certstore::Snapshot now() const {
    auto snap = cd.store.Snapshot(kEntry);
    EXPECT_TRUE(snap.ok()) << snap.error().Text();
    return snap.ok() ? *snap : certstore::Snapshot{};
  }

  Machine m;
  const installca::Config c = m.config(installca::testing::WholeSecond(base::Time::Now()));
  const Deps cd{.store = c.Store};
};

TEST_F(Replacing, TheReloadIsOwedFromWhatTheServicesLastLoaded) {
  const certstore::Snapshot first = now();
  auto r = replace();
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->previous.Files, first.Files);
  EXPECT_NE(now().Files, first.Files);
  ASSERT_EQ(owed().size(), 1u);
  EXPECT_EQ(owed()[0].Name, kEntry);
  EXPECT_EQ(owed()[0].Files, first.Files);

  // Replaced again before its services were asked: what they last loaded
  // is still the first certificate, and so is the copy put back.
  r = replace();
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->previous.Files, first.Files);
  ASSERT_EQ(owed().size(), 1u);
  EXPECT_EQ(owed()[0].Files, first.Files);
}

TEST_F(Replacing, OneThatCannotBeMadeChangesNothing) {
  const certstore::Snapshot before = now();
  auto r = replace(false);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(base::ErrUnchanged)) << r.error().Text();
  EXPECT_EQ(now().Files, before.Files);
  EXPECT_TRUE(owed().empty()) << "a record guards a change that was not made";

  // A reload still owed keeps its record.
  ASSERT_TRUE(replace().ok());
  const certstore::Snapshot renewedOnce = now();
  r = replace(false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(now().Files, renewedOnce.Files);
  ASSERT_EQ(owed().size(), 1u);
  EXPECT_EQ(owed()[0].Files, before.Files);
}

TEST_F(Replacing, OneWhoseReloadCannotBeRecordedIsNotMade) {
  const certstore::Snapshot before = now();
  const std::string journal = fsutil::Join(c.Store.Dir, certstore::kOwedDir);
  base::Result<Replaced> r = base::Error::New("not run");
  {
    fsutil::testing::DirFlushFault fault(1, journal);
    r = replace();
  }
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(base::ErrUnchanged)) << r.error().Text();
  EXPECT_TRUE(
      r.error().Text().starts_with("keeping the previous files of quorvane-web until its services load "
                                   "the new ones: "))
      << r.error().Text();
  EXPECT_EQ(now().Files, before.Files);
  EXPECT_TRUE(owed().empty());
}

// The promise kept by a check: a store's certificate is replaced in two
// places only, the guarded step and the ensure step, which the engine runs
// after KeepPrevious (the first-boot job runs it before any service has
// started, so no reload is owed).
TEST(OneGuard, OnlyTheGuardedStepsReplaceACertificate) {
  namespace fs = std::filesystem;
  const std::regex call(R"(\b[Ss]tore\s*\.\s*Replace\s*\()");
  const std::set<std::string> allowed = {"pki/certrenew/engine.cpp", "pki/installca/ensure.cpp"};
  const fs::path root = testsupport::SourceDir();
  std::set<std::string> found;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), root).string();
    const std::string name = it->path().filename().string();
    if (it->is_directory() &&
        (name.starts_with(".") || name.starts_with("build") || name == "testing" || name == "testsupport" ||
         name == "bench" || name == "fuzz" || name == "tests")) {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file() || name.ends_with("_test.cpp")) continue;
    if (!name.ends_with(".cpp") && !name.ends_with(".h")) continue;
    auto text = fsutil::ReadFile(it->path().string());
    ASSERT_TRUE(text.ok()) << rel;
    if (std::regex_search(*text, call)) found.insert(rel);
  }
  for (const auto& f : allowed)
    EXPECT_EQ(found.count(f), 1u) << f << " no longer replaces: is the check stale?";
  for (const auto& f : found) EXPECT_EQ(allowed.count(f), 1u) << f << " replaces a certificate unguarded";
}

}  // namespace
}  // namespace certrenew
