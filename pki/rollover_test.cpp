/*
 * Runs rollovers, prunings and settlings on real authority directories in a scratch Workdir. The
 * tests pass the time in as an argument, so overlaps and the root's end are reached without
 * waiting. Interrupted runs are imitated by renaming or creating directories by hand before Settle
 * is called. Results are checked in the returned values and on disk, where listings show whether
 * anything was left behind.
 */
#include "pki/rollover.h"

#include <filesystem>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "internal/fsutil/files.h"
#include "pki/material.h"
#include "pki/testing/workdir.h"

namespace pki {
namespace {

using testing::Workdir;

constexpr auto kHour = std::chrono::hours(1);
constexpr auto kDay = std::chrono::hours(24);

// The authority sits one level down, in pki/authority, because working copies and the set-aside
// copy are made beside it; listing pki then shows any leftover. The time given is the one it is
// created at, which lets a test start with an old authority.
Authority create(const Workdir& w, base::Time now) {
  base::Made made;
  auto a = Create(w.Sub("pki/authority"), "host.example", {}, now, made);
  EXPECT_TRUE(a.ok()) << a.error().Text();
  return *a;
}

// Sorted because directory iteration has no fixed order. Names starting with a dot are included,
// so hidden working copies show up too.
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// Follows one intermediate from sole signer through its overlap to its removal by Prune.
TEST(Rollover, ChainOverlapAndOldLeaves) {
  Workdir w;
  const base::Time t0 = base::Time::Now().Add(-400 * kDay);
  Authority a = create(w, t0);
  // Issued before the rollover, so that its verification further down depends on the old
  // intermediate still being in the served chain.
  Cert oldLeaf = *a.Issue({.CommonName = "old.example",
                           .Names = {"old.example"},
                           .Purpose = kPurposeServer,
                           .PublicKey = *NewServiceKey()});
  ASSERT_EQ(a.Signers(base::Time::Now()).size(), 1u);
  EXPECT_TRUE(a.Signers(base::Time::Now())[0].Current);
  EXPECT_EQ(a.Signers(base::Time::Now())[0].ID, IssuerID(a.Intermediate));

  const base::Time now = base::Time::Now();
  auto plan = PlanRollover(a, now);
  ASSERT_TRUE(plan.ok()) << plan.error().Text();
  EXPECT_EQ(plan->Previous, a.Intermediate);
  // The first 16 characters run up to the minute, as in 2026-12-10T11:49; the seconds are dropped
  // and the Z is put back.
  EXPECT_EQ(plan->Subject.CommonName,
            "Quorvane host.example Intermediate " + base::FormatRFC3339(now).substr(0, 16) + "Z");
  // The overlap is the earlier of this time and the old intermediate's own end. Here the old
  // intermediate lasts longer, so the fixed span decides.
  EXPECT_EQ(plan->OverlapUntil, now.Add(365 * kDay + kHour));

  base::Made rolledOver;
  auto b = Rollover(a, {}, now, rolledOver);
  ASSERT_TRUE(b.ok()) << b.error().Text();
  EXPECT_NE(b->Intermediate, a.Intermediate);
  ASSERT_EQ(b->Retired.size(), 1u);
  EXPECT_EQ(b->Retired[0].Cert, a.Intermediate);
  EXPECT_EQ(b->Retired[0].ID, IssuerID(a.Intermediate));
  EXPECT_LE(b->Retired[0].Until, NotAfter(a.Intermediate));
  EXPECT_TRUE(b->RootKeyPresent);
  EXPECT_EQ(b->Root, a.Root);

  // ca-chain.pem: the new intermediate, the old one, the root.
  const std::string dir = a.Dir;
  EXPECT_EQ(*ParseCertsPEM(w.Read("pki/authority/ca-chain.pem")),
            (std::vector<Cert>{b->Intermediate, a.Intermediate, a.Root}));
  // A leaf of the old intermediate still verifies with the served chain.
  w.Write("old.pem", CertPEM({oldLeaf}));
  // Only the root is trusted here. The old intermediate has to be found among the untrusted
  // certificates of ca-chain.pem, or the leaf has no path to the root.
  w.OpenSSL({"verify", "-purpose", "sslserver", "-CAfile", dir + "/root.crt", "-untrusted",
             dir + "/ca-chain.pem", "old.pem"});

  auto signers = b->Signers(now);
  ASSERT_EQ(signers.size(), 2u);
  EXPECT_TRUE(signers[0].Current);
  EXPECT_FALSE(signers[1].Current);
  EXPECT_EQ(signers[1].ID, IssuerID(a.Intermediate));
  EXPECT_EQ(b->ChainAt(now), (std::vector<Cert>{b->Intermediate, a.Intermediate}));

  // Nothing is left beside the authority.
  EXPECT_EQ(listDir(w.Sub("pki")), std::vector<std::string>{"authority"});
  struct stat st;
  ASSERT_EQ(::stat((dir + "/retired/" + IssuerID(a.Intermediate) + "/intermediate.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Once the overlap has ended the old intermediate neither signs nor is
  // served, and Prune removes it.
  const base::Time later = b->Retired[0].Until;
  // The time is exactly Until, so this also fixes the boundary: the overlap is over at that
  // instant, not just after it.
  EXPECT_EQ(b->Signers(later).size(), 1u);
  auto plan2 = PlanRollover(*b, later);
  ASSERT_TRUE(plan2.ok());
  EXPECT_EQ(plan2->Prune, std::vector<std::string>{IssuerID(a.Intermediate)});
  std::vector<std::string> removed;
  base::Made pruned;
  ASSERT_FALSE(Prune(*b, later, &removed, pruned));
  EXPECT_EQ(removed, std::vector<std::string>{IssuerID(a.Intermediate)});
  // The directory itself stays, and an empty listing also means no hidden .gone directory was left
  // in it.
  EXPECT_EQ(listDir(dir + "/retired"), std::vector<std::string>{});
  EXPECT_EQ(*ParseCertsPEM(w.Read("pki/authority/ca-chain.pem")),
            (std::vector<Cert>{b->Intermediate, a.Root}));
}

TEST(Rollover, WithoutTheRootKeyNothingIsWritten) {
  Workdir w;
  Authority a = create(w, base::Time::Now());
  std::filesystem::remove(a.Dir + "/root.key");
  // Opened again so that RootKeyPresent reflects the missing file; PlanRollover then refuses
  // before any key is read.
  auto opened = Open(a.Dir);
  ASSERT_TRUE(opened.ok());
  auto before = listDir(a.Dir);
  base::Made rolledOver;
  auto b = Rollover(*opened, {}, base::Time::Now(), rolledOver);
  ASSERT_FALSE(b.ok());
  EXPECT_TRUE(b.error().Is(ErrNoRootKey));
  EXPECT_EQ(b.error().Text(),
            ErrNoRootKey.Text() + "; bring root.key back to " + a.Dir +
                " (mode 0600) to sign a new intermediate, and take it off again afterwards");
  EXPECT_EQ(listDir(a.Dir), before);
  EXPECT_EQ(listDir(w.Sub("pki")), std::vector<std::string>{"authority"});

  // Taken off after Open: the bare error, still nothing written.
  auto late = Rollover(a, {}, base::Time::Now(), rolledOver);
  // The authority in a was made while the key existed, so planning passes and reading root.key is
  // what fails. That happens before the working directory is made, hence the unchanged listing.
  ASSERT_FALSE(late.ok());
  // Both refused calls were given this same made, so it shows that neither recorded a change or a
  // warning.
  EXPECT_TRUE(rolledOver.Empty());
  EXPECT_EQ(late.error().Text(), ErrNoRootKey.Text());
  EXPECT_EQ(listDir(w.Sub("pki")), std::vector<std::string>{"authority"});
}

TEST(Rollover, NearTheRootsEnd) {
  Workdir w;
  Authority a = create(w, base::Time::Now());
  const base::Time rootEnd = NotAfter(a.Root);
  // The limit is strict: 29 days left is refused, while exactly 30 days, tried below, is accepted.
  auto refused = PlanRollover(a, rootEnd.Add(-29 * kDay));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "the root ends on " + base::FormatRFC3339(rootEnd) +
                                        "; a new intermediate is not signed from a root about to end");
  EXPECT_TRUE(PlanRollover(a, rootEnd.Add(-30 * kDay)).ok());

  // With less than 1825 days of root left, the new intermediate ends with it.
  base::Made rolledOver;
  auto b = Rollover(a, {}, rootEnd.Add(-1000 * kDay), rolledOver);
  ASSERT_TRUE(b.ok()) << b.error().Text();
  // The end is the earlier of 1825 days on and the root's end; with 1000 days left the root's end
  // wins.
  EXPECT_EQ(NotAfter(b->Intermediate), rootEnd);
}

// An overlap with no recorded end counts as finished, not as endless.
TEST(Rollover, RetiredWithoutUntilIsOutOfOverlap) {
  Workdir w;
  Authority a = create(w, base::Time::Now());
  base::Made rolledOver;
  auto b = Rollover(a, {}, base::Time::Now(), rolledOver);
  ASSERT_TRUE(b.ok());
  const std::string json = a.Dir + "/retired/" + IssuerID(a.Intermediate) + "/retired.json";
  // Replaces the file the rollover wrote with one that has no end time; the next Open reads that
  // as a zero Until.
  ASSERT_FALSE(fsutil::WriteFileAtomic(json, "{\n  \"retired\": \"2026-01-01T00:00:00Z\"\n}\n", 0644));
  auto c = Open(a.Dir);
  ASSERT_TRUE(c.ok()) << c.error().Text();
  ASSERT_EQ(c->Retired.size(), 1u);
  EXPECT_TRUE(c->Retired[0].Until.IsZero());
  EXPECT_EQ(c->Signers(base::Time::Now()).size(), 1u);
  EXPECT_EQ(c->ChainAt(base::Time::Now()).size(), 1u);
  std::vector<std::string> removed;
  base::Made pruned;
  ASSERT_FALSE(Prune(*c, base::Time::Now(), &removed, pruned));
  // The intermediate was retired moments ago, yet Prune takes it because a zero Until is outside
  // the overlap.
  EXPECT_EQ(removed.size(), 1u);
}

TEST(Rollover, PruneWithNothingToRemoveWritesNothing) {
  Workdir w;
  Authority a = create(w, base::Time::Now());
  struct stat before, after;
  ASSERT_EQ(::stat((a.Dir + "/ca-chain.pem").c_str(), &before), 0);
  // Starts filled to show that Prune clears the list even when it finds nothing to remove.
  std::vector<std::string> removed = {"stale"};
  base::Made pruned;
  ASSERT_FALSE(Prune(a, base::Time::Now(), &removed, pruned));
  EXPECT_TRUE(removed.empty());
  ASSERT_EQ(::stat((a.Dir + "/ca-chain.pem").c_str(), &after), 0);
  // A file replaced by rename gets a new inode, so an equal one shows ca-chain.pem was not
  // rewritten, not even with the same content.
  EXPECT_EQ(before.st_ino, after.st_ino);
}

// Takes one authority through the states in turn; each step relies on the previous Settle having
// left it whole.
TEST(Rollover, Settle) {
  Workdir w;
  Authority a = create(w, base::Time::Now());
  Settled settled;
  // With nothing to settle, the call succeeds and reports nothing.
  ASSERT_FALSE(Settle(a.Dir, &settled));
  EXPECT_FALSE(settled.PutBack);
  EXPECT_EQ(settled.Done, std::vector<std::string>{});

  // Interrupted between the two renames: put back, the one state that is
  // a recovery.
  std::filesystem::rename(a.Dir, previousDir(a.Dir));
  auto prev = OpenPrevious(a.Dir);
  ASSERT_TRUE(prev.ok()) << prev.error().Text();
  // The files were read from the set-aside directory, but Dir names the usual place.
  EXPECT_EQ(prev->Dir, a.Dir);
  ASSERT_FALSE(Settle(a.Dir, &settled));
  EXPECT_TRUE(settled.PutBack);
  EXPECT_EQ(settled.Done,
            std::vector<std::string>{"put back the authority an interrupted rollover set aside in " +
                                     previousDir(a.Dir)});
  auto back = Open(a.Dir);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Intermediate, a.Intermediate);

  // Interrupted after the swap: the leftover copy goes, and nothing was
  // put back.
  std::filesystem::create_directory(previousDir(a.Dir));
  // Copies the top-level files without recursing. That is enough, since Settle decides by whether
  // both directories exist and does not read the copy.
  std::filesystem::copy(a.Dir, previousDir(a.Dir));
  ASSERT_FALSE(Settle(a.Dir, &settled));
  // The same Settled was true after the last call; Settle resets it at the start, so old results
  // do not carry over.
  EXPECT_FALSE(settled.PutBack);
  EXPECT_EQ(settled.Done, std::vector<std::string>{"removed " + previousDir(a.Dir) +
                                                   ", the authority a finished rollover set aside"});
  EXPECT_FALSE(fsutil::Exists(previousDir(a.Dir)));
  EXPECT_TRUE(Open(a.Dir).ok());

  // A making that a crash stopped: removed, and no recovery either.
  const std::string made = fsutil::Join(fsutil::Dir(a.Dir), ".authority.new-999999999-0011223344556677");
  // An empty directory will do: the name, with the authority's own name and the .new- mark, is
  // what Settle goes by.
  std::filesystem::create_directory(made);
  ASSERT_FALSE(Settle(a.Dir, &settled));
  EXPECT_FALSE(settled.PutBack);
  EXPECT_EQ(settled.Done,
            std::vector<std::string>{"removed " + made +
                                     ", the working copy of an interrupted making of the authority"});
  EXPECT_FALSE(fsutil::Exists(made));
}

}  // namespace
}  // namespace pki
