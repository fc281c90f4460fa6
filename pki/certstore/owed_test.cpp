// The journal of reloads owed: a record is whole or absent at every step a
// crash can stop, the first record of an entry is the one kept, and a
// dropped record is gone once the store is settled.
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "internal/fsutil/files.h"
#include "pki/certstore/store.h"
#include "testsupport/crash.h"
#include "testsupport/tempdir.h"

namespace certstore {
namespace {

namespace fs = std::filesystem;

Snapshot snapshot(const std::string& name, const std::string& tag) {
  return Snapshot{name,
                  {{kCertFile, "cert " + tag + "\n"},
                   {kChainFile, "chain " + tag + "\n"},
                   {kFullchainFile, "cert " + tag + "\nchain " + tag + "\n"},
                   {kMetaFile, "{\"tag\": \"" + tag + "\"}\n"}}};
}

// Every name under the journal, hidden ones included.
std::vector<std::string> journal(const Store& s) {
  std::vector<std::string> out;
  const std::string dir = s.Dir + "/" + kOwedDir;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> names(const std::vector<Snapshot>& snaps) {
  std::vector<std::string> out;
  for (const auto& s : snaps) out.push_back(s.Name);
  return out;
}

TEST(OwedReloads, KeptUntilDoneAndTheFirstRecordWins) {
  testsupport::TempDir tmp;
  const Store store{tmp.Sub("certificates")};
  base::Made made;
  auto none = store.OwedReloads();
  ASSERT_TRUE(none.ok()) << none.error().Text();
  EXPECT_TRUE(none->empty());

  ASSERT_FALSE(store.OweReload(snapshot("web", "old"), made));
  ASSERT_FALSE(store.OweReload(snapshot("agents", "old"), made));
  // A later renewal of an entry whose reload is still owed keeps what the
  // services were last known to load.
  ASSERT_FALSE(store.OweReload(snapshot("web", "newer"), made));
  auto owed = store.OwedReloads();
  ASSERT_TRUE(owed.ok()) << owed.error().Text();
  EXPECT_EQ(names(*owed), (std::vector<std::string>{"agents", "web"}));
  EXPECT_EQ((*owed)[1].Files, snapshot("web", "old").Files);
  EXPECT_EQ(journal(store), (std::vector<std::string>{"agents", "web"}));

  ASSERT_FALSE(store.ReloadDone("web", made));
  ASSERT_FALSE(store.ReloadDone("web", made));
  owed = store.OwedReloads();
  ASSERT_TRUE(owed.ok());
  EXPECT_EQ(names(*owed), std::vector<std::string>{"agents"});
  EXPECT_EQ(journal(store), std::vector<std::string>{"agents"});
  // The journal is not an entry.
  auto listing = store.List();
  ASSERT_TRUE(listing.ok());
  EXPECT_TRUE(listing->Entries.empty());
  EXPECT_TRUE(listing->Errors.empty());

  Snapshot partial = snapshot("api", "old");
  partial.Files.erase(kMetaFile);
  EXPECT_EQ(store.OweReload(partial, made).Text(), "the snapshot of api has no meta.json");
  EXPECT_FALSE(store.OweReload(snapshot("../x", "old"), made).ok());
}

// Killed at any step of making or dropping a record, the journal holds,
// once the store is settled, the record whole or not at all, and nothing
// hidden.
TEST(OwedReloads, WholeOrAbsentAtEveryCrash) {
  testsupport::TempDir tmp;
  const Store store{tmp.Sub("certificates")};
  base::Made made;
  struct Op {
    const char* name;
    std::function<void()> before;
    std::function<base::Error()> run;
  };
  const Op ops[] = {
      {"owe", [&] { ASSERT_FALSE(store.ReloadDone("web", made)); },
       [&] { return store.OweReload(snapshot("web", "old"), made); }},
      {"done", [&] { ASSERT_FALSE(store.OweReload(snapshot("web", "old"), made)); },
       [&] { return store.ReloadDone("web", made); }},
  };
  for (const auto& op : ops) {
    SCOPED_TRACE(op.name);
    op.before();
    auto swept = testsupport::SweepCrashes(op.run, [&](const testsupport::CrashRun& run) {
      SCOPED_TRACE(run.killed_at);
      if (run.finished) {
        EXPECT_EQ(run.error, "");
      }
      ASSERT_FALSE(store.Settle());
      auto owed = store.OwedReloads();
      ASSERT_TRUE(owed.ok()) << owed.error().Text();
      if (!owed->empty()) {
        ASSERT_EQ(owed->size(), 1u);
        EXPECT_EQ((*owed)[0].Files, snapshot("web", "old").Files);
      }
      for (const auto& n : journal(store)) EXPECT_FALSE(n.starts_with(".")) << n << " is left";
      op.before();
    });
    ASSERT_TRUE(swept.ok()) << swept.error().Text();
    EXPECT_GE(*swept, 3);
  }
}

}  // namespace
}  // namespace certstore
