/*
 * Checks that Store::Current hands out its kept listing while the store is unchanged and reads
 * again after a change. A Fixture builds a store with two entries and backdates its files, because
 * a listing read too soon after a change is not kept. Each test then compares how far CurrentReads
 * moves across a call with what the listing says. The table test runs every kind of change twice,
 * once per way of watching files, and finally ages the store to see the new listing kept.
 */
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "internal/fsutil/files.h"
#include "pki/authority.h"
#include "pki/certstore/store.h"
#include "testsupport/tempdir.h"

namespace certstore {
namespace {

namespace fs = std::filesystem;

constexpr timespec kOld = {1700000000, 0};

// No time under dir close enough to a reading to keep it from being kept.
void age(const std::string& dir) { testsupport::AgeTree(dir, kOld); }

// Member order matters: store takes its path from tmp, so tmp must be declared first, and it is
// also destroyed last.
struct Fixture {
  testsupport::TempDir tmp;
  pki::Authority authority;
  Store store{tmp.Sub("pki/certificates")};
  base::Made made;

  // Aging comes after both adds, since each add leaves fresh times behind.
  Fixture() {
    auto a = pki::Create(tmp.Sub("pki/authority"), "host.example", {}, {}, made);
    EXPECT_TRUE(a.ok()) << a.error().Text();
    if (a.ok()) authority = *a;
    add("db");
    add("web");
    age(store.Dir);
  }

  pki::Cert issue(const pki::Key& key, const std::string& name) {
    auto c = authority.Issue({.CommonName = name, .Names = {name}, .Purpose = pki::kPurposeServer, .PublicKey = key});
    EXPECT_TRUE(c.ok()) << c.error().Text();
    return c.ok() ? *c : pki::Cert();
  }

  Meta meta() const {
    Meta m;
    m.Purpose = pki::kPurposeServer;
    m.Source = "authority";
    m.Created = base::Time::FromUnix(1767225600, 0);
    return m;
  }

  // Returns void because ASSERT_TRUE needs that; a failure ends only this call, not the test. The
  // store is left unaged, so a caller that wants the next listing kept must age it.
  void add(const std::string& name) {
    auto key = pki::NewServiceKey();
    ASSERT_TRUE(key.ok());
    auto e = store.Add(name, issue(*key, name + ".example"), authority.Chain(), meta(), *key, made);
    ASSERT_TRUE(e.ok()) << e.error().Text();
  }

  // Current, and how many readings of the files it took.
  std::pair<std::shared_ptr<const Listing>, uint64_t> current() const {
    // The counter is shared by the whole process, so only the difference across the call means
    // anything.
    uint64_t before = CurrentReads();
    auto l = store.Current();
    EXPECT_TRUE(l.ok()) << l.error().Text();
    return {l.ok() ? *l : nullptr, CurrentReads() - before};
  }
};

// What a listing says, entry by entry: "name leaf-common-name key|nokey",
// or "name !" for one that could not be read.
std::vector<std::string> said(const Listing& l) {
  std::vector<std::string> out;
  for (const auto& e : l.Entries) {
    out.push_back(e.Name + " " + pki::CommonName(e.Leaf) + (e.KeyPresent ? " key" : " nokey") +
                  (e.Meta.Revoked.IsZero() ? "" : " revoked"));
  }
  for (const auto& [name, err] : l.Errors) out.push_back(name + " !");
  // Entries and errors come from separate containers; sorting merges them into one predictable
  // order.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(CurrentListing, UnchangedStoreIsNotReadAgain) {
  Fixture f;
  auto [first, n] = f.current();
  ASSERT_TRUE(first);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(said(*first), (std::vector<std::string>{"db db.example key", "web web.example key"}));
  for (int i = 0; i < 3; ++i) {
    auto [again, m] = f.current();
    EXPECT_EQ(m, 0u);
    // first still holds its listing, so an equal address means the same object and not a new one
    // at a reused address.
    EXPECT_EQ(again.get(), first.get());
  }
}

TEST(CurrentListing, AFreshChangeIsReadEveryTime) {
  Fixture f;
  f.add("new");
  EXPECT_EQ(f.current().second, 1u);
  EXPECT_EQ(f.current().second, 1u);
}

TEST(CurrentListing, SeesEveryChangeOnDisk) {
  struct Case {
    std::string name;
    std::function<void(Fixture&)> change;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"added", [](Fixture& f) { f.add("mail"); },
       {"db db.example key", "mail mail.example key", "web web.example key"}},
      {"deleted", [](Fixture& f) { ASSERT_FALSE(f.store.Delete("db", f.made)); }, {"web web.example key"}},
      {"replaced",
       [](Fixture& f) {
         // Replace refuses a certificate for another key, so the entry's own key is reused and
         // only the common name changes.
         auto key = f.store.Key("web");
         ASSERT_TRUE(key.ok());
         auto e = f.store.Replace("web", f.issue(*key, "www.example"), f.authority.Chain(), f.meta(), f.made);
         ASSERT_TRUE(e.ok()) << e.error().Text();
       },
       {"db db.example key", "web www.example key"}},
      {"meta_set",
       [](Fixture& f) {
         Meta m = f.meta();
         m.Revoked = base::Time::FromUnix(1767225700, 0);
         ASSERT_FALSE(f.store.SetMeta("db", m, f.made));
       },
       {"db db.example key revoked", "web web.example key"}},
      {"key_taken_off", [](Fixture& f) { fs::remove(fsutil::Join(f.store.path("web"), kKeyFile)); },
       {"db db.example key", "web web.example nokey"}},
      {"cert_rewritten_in_place",
       [](Fixture& f) {
         const std::string p = fsutil::Join(f.store.path("db"), kCertFile);
         auto size = fs::file_size(p);
         // Opening with in and out avoids truncation, so inode and size both stay as they were and
         // only the file's times can give the change away.
         std::ofstream(p, std::ios::in | std::ios::out | std::ios::binary) << std::string(size, ' ');
       },
       {"db !", "web web.example key"}},
  };
  for (const bool kernel : {true, false})
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (kernel ? " (kernel watch)" : " (stat)"));
      // Set before the Fixture exists, so every reading of this case runs in the chosen mode.
      testsupport::ScopedKernelWatch mode(kernel);
      Fixture f;
      auto [before, n] = f.current();
      ASSERT_TRUE(before);
      // Proves the listing was kept before the change; without this, the single reading expected
      // below could come from a store that is never kept.
      ASSERT_EQ(f.current().second, 0u);
      c.change(f);
      // Nothing but what the change touched moves (a file changed in place
      // is set back to a nanosecond off its old time): aging the store would
      // touch every file and show a change where none was watched for.
      if (c.name == "cert_rewritten_in_place")
        testsupport::SetTimes(fsutil::Join(f.store.path("db"), kCertFile), {kOld.tv_sec, 1});
      auto [after, reads] = f.current();
      ASSERT_TRUE(after);
      EXPECT_EQ(reads, 1u);
      EXPECT_EQ(said(*after), c.want);
      // Once the change is old, the new listing is kept.
      age(f.store.Dir);
      // Aging itself changes the files' times, so this call may read again; only the next must
      // not.
      f.current();
      EXPECT_EQ(f.current().second, 0u);
    }
}

}  // namespace
}  // namespace certstore
