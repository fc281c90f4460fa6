#include <filesystem>
#include <functional>
#include <map>
#include <unistd.h>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "internal/fsutil/files.h"
#include "internal/fsutil/hidden.h"
#include "internal/fsutil/testing/flushfault.h"
#include "pki/checks.h"
#include "pki/devicetrust/installer.h"
#include "pki/installca/testing/machine.h"
#include "pki/material.h"
#include "testsupport/logcapture.h"
#include "testsupport/crash.h"

namespace installca {
namespace {

namespace fs = std::filesystem;
using testing::Machine;
using testing::MustEnsure;
using testing::Same;
using testing::WholeSecond;

constexpr auto kDay = std::chrono::hours(24);

std::vector<std::string> installerNames(const pki::Cert& root) {
  std::vector<std::string> out;
  for (auto f : devicetrust::Formats) out.push_back(devicetrust::Build(root, f)->Filename);
  return out;
}

// Every file under dir with its bytes and mode: what "nothing written"
// compares.
std::map<std::string, std::string> tree(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    std::string v = std::to_string(st.st_mode);
    if (e.is_regular_file()) v += ":" + *fsutil::ReadFile(e.path());
    out[e.path().string()] = v;
  }
  return out;
}

std::string copyOf(const Machine& m, const std::string& from, const std::string& name) {
  const std::string to = m.Sub("saved/" + name);
  m.Write("saved/" + name, *fsutil::ReadFile(from));
  return to;
}

std::vector<std::string> actions(const Report& r) {
  std::vector<std::string> out;
  for (const auto& s : r.Services) out.push_back(s.Entry + ": " + s.Action + " (" + s.Reason + ")");
  return out;
}

class Ensuring : public ::testing::Test {
 protected:
  Machine m;
  const base::Time now = WholeSecond(base::Time::Now());
};

TEST_F(Ensuring, FreshMachineThenAgain) {
  const Config c = m.config(now);
  Report r = MustEnsure(c);
  auto a = pki::Open(m.authorityDir());
  ASSERT_TRUE(a.ok()) << a.error().Text();
  EXPECT_TRUE(r.Created);
  EXPECT_FALSE(r.Recovered);
  EXPECT_EQ(r.Root.SHA256, pki::Fingerprint(a->Root));
  EXPECT_EQ(actions(r), (std::vector<std::string>{"quorvane-web: issued (the authority is new)",
                                                  "quorvane-agents: issued (the authority is new)"}));
  for (const auto& s : r.Services) EXPECT_EQ(s.PreviousSHA256, "");
  EXPECT_EQ(r.Published, installerNames(a->Root));
  EXPECT_EQ(r.Lists, std::vector<std::string>{pki::IssuerID(a->Intermediate)});
  EXPECT_EQ(r.Trust, "added");
  EXPECT_FALSE(r.Rollover);
  EXPECT_EQ(r.Changed(), (std::vector<std::string>{"quorvane-web", "quorvane-agents"}));
  EXPECT_EQ(pki::CommonName(a->Root).rfind("Quorvane box7.example.internal Root ", 0), 0u);

  for (const std::string entry : {"quorvane-web", "quorvane-agents"}) {
    SCOPED_TRACE(entry);
    const std::string cert = m.entryFile(entry, "cert.pem");
    // The machine's own trust store now vouches for it.
    m.OpenSSL(
        {"verify", "-CApath", m.Sub("etc/ssl/certs"), "-untrusted", m.entryFile(entry, "chain.pem"), cert});
    for (const auto& name : Names(c)) {
      const bool ip = !pki::splitNames({name}).IPs.empty();
      const std::string out =
          m.OpenSSL({"x509", "-in", cert, "-noout", ip ? "-checkip" : "-checkhost", name});
      EXPECT_NE(out.find(" does match certificate"), std::string::npos) << out;
    }
    const std::string text = m.OpenSSL({"x509", "-in", cert, "-noout", "-text"});
    EXPECT_NE(text.find("URI:" + pki::CRLURL(c.CRLBase, a->Intermediate)), std::string::npos) << text;
    EXPECT_NE(text.find("Subject: O = Quorvane, CN = box7.example.internal"), std::string::npos) << text;
    struct stat st {};
    ASSERT_EQ(::stat(m.entryFile(entry, "key.pem").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }

  Report again = MustEnsure(m.config(now.Add(std::chrono::minutes(5))));
  EXPECT_FALSE(again.Created);
  EXPECT_EQ(actions(again), (std::vector<std::string>{"quorvane-web: kept (it is current)",
                                                      "quorvane-agents: kept (it is current)"}));
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(again.Services[i].SHA256, r.Services[i].SHA256);
    EXPECT_EQ(again.Services[i].NotAfter, r.Services[i].NotAfter);
    EXPECT_EQ(again.Services[i].PreviousSHA256, "");
  }
  EXPECT_EQ(again.Published, std::vector<std::string>{});
  EXPECT_EQ(again.Lists, std::vector<std::string>{});
  EXPECT_EQ(again.Trust, "already");
  EXPECT_EQ(again.Changed(), std::vector<std::string>{});
}

// The first boot's trust step with each flush of the trust store's
// directories failing in turn. The authority and its certificates were
// made first, so the run answers its report either way: before the trust
// change's commit point the root is not trusted and the report says the
// step did not finish, and the next run trusts it; after it the root is
// trusted and the report says the change may not survive a crash. The next
// start finds the store whole either way.
TEST(EnsuringTrust, AFailedFlushLeavesTheStepUnfinishedOrUnflushed) {
  int unfinished = 0, unflushed = 0;
  for (const std::string dir : {"etc/ssl", "etc/ssl/certs", "usr/local/share/certs"}) {
    for (int nth = 1;; ++nth) {
      SCOPED_TRACE(dir + " flush " + std::to_string(nth) + " failing");
      Machine m;
      const base::Time now = WholeSecond(base::Time::Now());
      const Config c = m.config(now);
      std::pair<Report, base::Error> out;
      {
        fsutil::testing::DirFlushFault fault(nth, m.Sub(dir));
        out = Ensure(c);
        if (fsutil::testing::FailDirFlush(nth, m.Sub(dir)) < nth) {
          ASSERT_FALSE(out.second) << out.second.Text();
          EXPECT_TRUE(out.first.Made.Warnings.empty()) << out.first.Made.WarningText();
          break;
        }
      }
      ASSERT_FALSE(out.second) << out.second.Text();
      EXPECT_TRUE(out.first.Created);
      auto a = pki::Open(m.authorityDir());
      ASSERT_TRUE(a.ok()) << a.error().Text();
      auto root = truststore::Certificate::FromDER(a->Root.DER());
      ASSERT_TRUE(root.ok());
      auto trusted = [&] {
        auto t = c.Trust->Trusts(*root);
        EXPECT_TRUE(t.ok());
        return t.ok() && *t;
      };
      ASSERT_EQ(out.first.Made.Warnings.size(), 1u) << out.first.Made.WarningText();
      const base::Warning& w = out.first.Made.Warnings[0];
      if (w.ID == base::kUnfinished) {
        ++unfinished;
        EXPECT_TRUE(w.Text().starts_with("trusting the root on this machine: the directory ")) << w.Text();
        EXPECT_TRUE(w.Text().ends_with("running quorvane-host -authority-ensure again trusts it"))
            << w.Text();
        EXPECT_EQ(out.first.Trust, "not-asked");
        EXPECT_FALSE(trusted()) << "a step that did not finish left the root trusted";
        ASSERT_FALSE(c.Trust->Settle());
        EXPECT_FALSE(trusted());
        EXPECT_EQ(MustEnsure(c).Trust, "added");
      } else {
        ++unflushed;
        EXPECT_EQ(w.ID, base::kUnflushed);
        EXPECT_EQ(out.first.Trust, "added");
        EXPECT_TRUE(w.Text().ends_with("; it may not survive a crash")) << w.Text();
        EXPECT_TRUE(trusted()) << "a step reported made is not in place";
        ASSERT_FALSE(c.Trust->Settle());
      }
      EXPECT_TRUE(trusted());
      EXPECT_EQ(MustEnsure(m.config(now.Add(std::chrono::minutes(5)))).Trust, "already");
    }
  }
  EXPECT_GT(unfinished, 0);
  EXPECT_GT(unflushed, 0);
}

TEST_F(Ensuring, RolloverRenewsEverythingOnTheirKeys) {
  MustEnsure(m.config(now));
  testing::AddOther(m, "api", now, {.Purpose = pki::kPurposeClient, .Source = "authority", .Created = now});
  auto before = pki::Open(m.authorityDir());
  ASSERT_TRUE(before.ok());
  std::map<std::string, std::string> oldSHA, savedKey;
  for (const std::string e : {"quorvane-web", "quorvane-agents", "api"}) {
    oldSHA[e] = pki::Fingerprint(certstore::Store{m.storeDir()}.Get(e)->Leaf);
    savedKey[e] = copyOf(m, m.entryFile(e, "key.pem"), e + ".key");
  }
  const std::string oldLeaf = copyOf(m, m.entryFile("quorvane-web", "cert.pem"), "old-web.pem");

  Config c = m.config(now.Add(std::chrono::minutes(2)));
  c.Rollover = true;
  Report r = MustEnsure(c);
  auto after = pki::Open(m.authorityDir());
  ASSERT_TRUE(after.ok());
  ASSERT_TRUE(r.Rollover);
  EXPECT_EQ(r.Rollover->Reason, "asked for");
  EXPECT_EQ(r.Rollover->Previous.SHA256, pki::Fingerprint(before->Intermediate));
  EXPECT_EQ(r.Rollover->Intermediate.SHA256, pki::Fingerprint(after->Intermediate));
  EXPECT_EQ(r.Rollover->OverlapUntil, after->Retired.at(0).Until);
  EXPECT_EQ(actions(r),
            (std::vector<std::string>{"quorvane-web: renewed (the intermediate is rolled over)",
                                      "quorvane-agents: renewed (the intermediate is rolled over)",
                                      "api: renewed (the intermediate is rolled over)"}));
  for (const auto& s : r.Services) {
    SCOPED_TRACE(s.Entry);
    EXPECT_EQ(s.PreviousSHA256, oldSHA[s.Entry]);
    EXPECT_NE(s.SHA256, s.PreviousSHA256);
    EXPECT_TRUE(Same(m.entryFile(s.Entry, "key.pem"), savedKey[s.Entry]));
  }
  // Every signer's list, the new intermediate's first.
  EXPECT_EQ(r.Lists, (std::vector<std::string>{pki::IssuerID(after->Intermediate),
                                               pki::IssuerID(before->Intermediate)}));
  EXPECT_EQ(r.Pruned, std::vector<std::string>{});
  // Leaves of both intermediates verify with the served chain.
  const std::string chain = m.authorityDir() + "/ca-chain.pem";
  for (const std::string& leaf : {oldLeaf, m.entryFile("quorvane-web", "cert.pem")}) {
    m.OpenSSL({"verify", "-CAfile", m.authorityDir() + "/root.crt", "-untrusted", chain, leaf});
  }
  // The new leaf names the new intermediate's list.
  EXPECT_EQ(pki::CRLURLsOf(certstore::Store{m.storeDir()}.Get("api")->Leaf),
            std::vector<std::string>{pki::CRLURL(c.CRLBase, after->Intermediate)});
}

// The rollover already leaves the intermediates past their overlap behind,
// so a run that rolls over and was planned to drop some reports none
// dropped; a run without a rollover drops them itself.
TEST(EnsurePrune, AfterRolloverNothingIsLeftToDrop) {
  const base::Time t0 = WholeSecond(base::Time::Now());
  const base::Time t1 = t0.Add(10 * kDay), t2 = t1.Add(400 * kDay);
  for (const bool rollAgain : {true, false}) {
    SCOPED_TRACE(rollAgain ? "rollover" : "no rollover");
    Machine m;
    MustEnsure(m.config(t0));
    Config first = m.config(t1);
    first.Rollover = true;
    MustEnsure(first);
    auto a = pki::Open(m.authorityDir());
    ASSERT_EQ(a->Retired.size(), 1u);
    const std::string old = a->Retired[0].ID;

    Config c = m.config(t2);
    c.Rollover = rollAgain;
    Plan p = PlanEnsure(c);
    EXPECT_EQ(p.Prune, std::vector<std::string>{old});
    EXPECT_NE(p.Would.find("; drop the retired intermediate(s) " + old + ", whose overlap has ended; "),
              std::string::npos)
        << p.Would;
    Report r = MustEnsure(c);
    EXPECT_EQ(r.Pruned, rollAgain ? std::vector<std::string>{} : std::vector<std::string>{old});
    EXPECT_FALSE(fs::exists(m.authorityDir() + "/retired/" + old));
  }
}

TEST_F(Ensuring, OtherEntryKeepsItsIdentity) {
  MustEnsure(m.config(now));
  testing::AddOther(
      m, "api", now,
      {.Purpose = pki::kPurposeClient, .Source = "authority", .Service = "relay", .Created = now});
  Config c = m.config(now);
  c.Force = true;
  c.Name = "api";
  Report r = MustEnsure(c);
  EXPECT_EQ(actions(r), std::vector<std::string>{"api: renewed (asked for)"});
  EXPECT_EQ(r.Services[0].Service, "relay");
  auto e = certstore::Store{m.storeDir()}.Get("api");
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(pki::CommonName(e->Leaf), "api.example");
  EXPECT_EQ(pki::NamesOf(e->Leaf), (std::vector<std::string>{"api.example", "192.0.2.77"}));
  EXPECT_EQ(e->Meta.Purpose, pki::kPurposeClient);
  EXPECT_EQ(e->Meta.Service, "relay");
  EXPECT_EQ(e->Meta.Created, now);
  EXPECT_EQ(e->Meta.Renewed, now);
  const std::string text =
      m.OpenSSL({"x509", "-in", m.entryFile("api", "cert.pem"), "-noout", "-ext", "extendedKeyUsage"});
  EXPECT_NE(text.find("TLS Web Client Authentication"), std::string::npos) << text;
  EXPECT_EQ(text.find("Server"), std::string::npos) << text;
}

TEST_F(Ensuring, UnnamedMachine) {
  Config c = m.config(now);
  c.Hostname.clear();
  c.FQDN.clear();
  c.Addresses.clear();
  MustEnsure(c);
  auto e = certstore::Store{m.storeDir()}.Get("quorvane-web");
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(pki::CommonName(e->Leaf), "localhost");
  EXPECT_EQ(pki::NamesOf(e->Leaf), (std::vector<std::string>{"localhost", "127.0.0.1", "::1"}));
  EXPECT_EQ(pki::Open(m.authorityDir())->Info.Hostname, "");
}

// Certificates stand apart: one whose own step fails (here its key, which
// the store refuses) is left out, named, and keeps its certificate; the
// others are renewed and the run goes on to publish. The next run renews
// the one left out.
TEST_F(Ensuring, ACertificateWhoseStepFailsIsLeftOutAndTheOthersAreDone) {
  MustEnsure(m.config(now));
  testing::AddOther(m, "api", now, {.Purpose = pki::kPurposeClient, .Source = "authority", .Created = now});
  const std::string agentsCert = copyOf(m, m.entryFile("quorvane-agents", "cert.pem"), "agents.pem");
  // Readable by others: the store refuses the key when renewing.
  ASSERT_EQ(::chmod(m.entryFile("quorvane-agents", "key.pem").c_str(), 0644), 0);
  Config c = m.config(now.Add(std::chrono::minutes(2)));
  c.Rollover = true;
  auto [r, err] = Ensure(c);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(r.Made.Warnings.size(), 1u) << r.Made.WarningText();
  EXPECT_EQ(r.Made.Warnings[0].ID, base::kLeftOut);
  EXPECT_EQ(r.Made.Warnings[0].Text(),
            "the quorvane-agents certificate: " + m.entryFile("quorvane-agents", "key.pem") +
                " is readable by others (mode 0644); it must be 0600; it was left out of this run: the next "
                "renewal (the daily job, cert.renew or cert.authority_ensure) tries it again");
  ASSERT_EQ(r.LeftOut.count("quorvane-agents"), 1u);
  EXPECT_TRUE(r.Rollover);
  EXPECT_TRUE(r.Made.Changes.at(0).starts_with("rolled the intermediate over to ")) << r.Made.Changes.at(0);
  EXPECT_EQ(actions(r),
            (std::vector<std::string>{
                "quorvane-web: renewed (the intermediate is rolled over)",
                "quorvane-agents: kept (left out of this run, though the intermediate is rolled over: " +
                    m.entryFile("quorvane-agents", "key.pem") +
                    " is readable by others (mode 0644); it must be 0600)",
                "api: renewed (the intermediate is rolled over)"}));
  EXPECT_EQ(r.Changed(), (std::vector<std::string>{"quorvane-web", "api"}));
  EXPECT_TRUE(Same(m.entryFile("quorvane-agents", "cert.pem"), agentsCert));
  EXPECT_FALSE(r.Lists.empty()) << "the run stopped before publishing";

  // The next run renews it.
  ASSERT_EQ(::chmod(m.entryFile("quorvane-agents", "key.pem").c_str(), 0600), 0);
  Report next = MustEnsure(m.config(now.Add(std::chrono::minutes(3))));
  EXPECT_EQ(actions(next),
            (std::vector<std::string>{"quorvane-web: kept (it is current)",
                                      "quorvane-agents: renewed (it was issued by another intermediate)",
                                      "api: kept (it is current)"}));
}

TEST_F(Ensuring, BlockedPlanWritesNothing) {
  MustEnsure(m.config(now));
  certstore::Store st{m.storeDir()};
  certstore::Meta meta = st.Get("quorvane-web")->Meta;
  meta.Revoked = now;
  base::Made made;
  ASSERT_FALSE(st.SetMeta("quorvane-web", meta, made));
  Config c = m.config(now.Add(400 * kDay));
  const auto before = tree(m.path());
  const Plan p = PlanEnsure(c);
  auto [r, err] = Ensure(c);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), p.Blocks.at(0).Message);
  EXPECT_EQ(p.Blocks.at(0).ID, "entry-revoked");
  EXPECT_EQ(tree(m.path()), before);
  EXPECT_EQ(r.Services.size(), 0u);
  EXPECT_EQ(r.Trust, "not-asked");

  // Nothing to make over: the cause stays the authority layer's.
  Machine empty;
  Config none = empty.config(now);
  none.Create = false;
  auto [r2, err2] = Ensure(none);
  EXPECT_TRUE(err2.Is(pki::ErrNoAuthority));
  EXPECT_FALSE(fs::exists(empty.authorityDir()));
}

TEST_F(Ensuring, PutsBackASetAsideAuthority) {
  MustEnsure(m.config(now));
  const std::string root = *fsutil::ReadFile(m.authorityDir() + "/root.crt");
  ASSERT_EQ(::rename(m.authorityDir().c_str(), pki::previousDir(m.authorityDir()).c_str()), 0);
  Report r = MustEnsure(m.config(now));
  EXPECT_TRUE(r.Recovered);
  EXPECT_FALSE(r.Created);
  EXPECT_EQ(*fsutil::ReadFile(m.authorityDir() + "/root.crt"), root);
  EXPECT_FALSE(fs::exists(pki::previousDir(m.authorityDir())));
  EXPECT_EQ(actions(r), (std::vector<std::string>{"quorvane-web: kept (it is current)",
                                                  "quorvane-agents: kept (it is current)"}));
}

TEST_F(Ensuring, NoPublicDirectoryPublishesNothing) {
  MustEnsure(m.config(now));
  // Eight days on the lists are stale, but there is nowhere to serve them.
  Config c = m.config(now.Add(8 * kDay));
  const Plan withPublic = PlanEnsure(c);
  EXPECT_FALSE(withPublic.Lists.empty());
  c.PublicDir.clear();
  const Plan p = PlanEnsure(c);
  EXPECT_FALSE(p.Installers);
  EXPECT_EQ(p.Lists, std::vector<std::string>{});
  Report r = MustEnsure(c);
  EXPECT_EQ(r.Published, std::vector<std::string>{});
  EXPECT_EQ(r.Lists, std::vector<std::string>{});

  // With it, only what is due: the stale list, and no installer.
  Report served = MustEnsure(m.config(now.Add(8 * kDay)));
  EXPECT_EQ(served.Published, std::vector<std::string>{});
  EXPECT_EQ(served.Lists, withPublic.Lists);
}

// The start issues the lists a failed publication left behind (a list
// gone, a revocation recorded and not listed), and nothing when none is
// due or there is no authority.
TEST_F(Ensuring, PublishDueIssuesOnlyTheListsLeftDue) {
  {
    testsupport::LogCapture log;
    EXPECT_FALSE(PublishDue(m.config(now)));
    EXPECT_FALSE(fs::exists(m.publicDir()));
    EXPECT_EQ(log.Messages(), std::vector<std::string>{});
  }
  MustEnsure(m.config(now));
  const auto before = tree(m.publicDir());
  {
    testsupport::LogCapture log;
    EXPECT_FALSE(PublishDue(m.config(now)));
    EXPECT_EQ(tree(m.publicDir()), before);
    EXPECT_EQ(log.Messages(), std::vector<std::string>{});
  }

  const Config c = m.config(now);
  const revocation::Lists lists = *c.Lists();
  auto a = pki::Open(c.AuthorityDir);
  ASSERT_TRUE(a.ok()) << a.error().Text();
  const pki::Signer current = a->Signers(now)[0];
  // A revocation recorded whose publication stopped before crl.der.
  auto s = lists.Load();
  ASSERT_TRUE(s.ok()) << s.error().Text();
  s->Entries.push_back(
      revocation::Entry{.Serial = "ABC123", .Issuer = current.ID, .Reason = "keyCompromise", .RevokedAt = now});
  base::Made made;
  ASSERT_FALSE(lists.save(*s, made));
  ASSERT_TRUE(fs::remove(m.publicDir() + "/crl.der"));
  ASSERT_FALSE(lists.Names(current, "ABC123"));

  testsupport::LogCapture log;
  EXPECT_FALSE(PublishDue(c));
  EXPECT_TRUE(lists.Names(current, "ABC123"));
  EXPECT_TRUE(Same(m.publicDir() + "/crl.der", m.publicDir() + "/crl/" + current.ID + ".crl"));
  EXPECT_EQ(log.Messages(), std::vector<std::string>{"host: certificates: issued the revocation list of " +
                                                     current.ID + ", which was due"});
  auto due = lists.Stale(*a, now);
  ASSERT_TRUE(due.ok());
  EXPECT_EQ(*due, std::vector<std::string>{});
}

// What a crash in a rollover, a making or a Prune leaves is settled by the
// next ensure, whatever the state, and the next rollover then works.
struct Leftover {
  std::string name;
  // Makes the state in the machine after a first ensure.
  std::function<void(const Machine&)> make;
  // Paths (under the machine) that must be gone afterwards.
  std::vector<std::string> gone;
  bool recovered;
};

class Leftovers : public ::testing::TestWithParam<Leftover> {};

void copyTree(const std::string& from, const std::string& to) {
  fs::copy(from, to, fs::copy_options::recursive);
}

// The end of a name a dead process made: its maker has ended.
std::string deadSuffix() {
  static const std::string suffix = testsupport::EndedMaker() + "-0011223344556677";
  return suffix;
}

TEST_P(Leftovers, EnsureSettlesThemAndRollsOverAgain) {
  Machine m;
  const base::Time now = WholeSecond(base::Time::Now());
  MustEnsure(m.config(now));
  GetParam().make(m);

  std::vector<std::string> logged;
  Report r;
  {
    testsupport::LogCapture log;
    r = MustEnsure(m.config(now.Add(std::chrono::minutes(1))));
    logged = log.Messages();
  }
  // Only an authority put back is reported as recovered; every leftover
  // is logged.
  EXPECT_EQ(r.Recovered, GetParam().recovered);
  EXPECT_FALSE(logged.empty());
  for (const auto& line : logged) EXPECT_TRUE(line.starts_with("host: certificates: ")) << line;
  for (const auto& g : GetParam().gone) {
    bool told = false;
    // A temporary file is told of by the directory it was left in.
    for (const auto& line : logged) {
      told =
          told || line.find(m.Sub(g)) != std::string::npos || line.ends_with(" in " + fsutil::Dir(m.Sub(g)));
    }
    EXPECT_TRUE(told) << g << " was removed without a word";
  }
  for (const auto& g : GetParam().gone) EXPECT_FALSE(fs::exists(m.Sub(g))) << g;
  EXPECT_FALSE(fs::exists(pki::previousDir(m.authorityDir())));
  auto a = pki::Open(m.authorityDir());
  ASSERT_TRUE(a.ok()) << a.error().Text();
  std::vector<pki::Cert> chain = a->ChainAt(now.Add(std::chrono::minutes(1)));
  chain.push_back(a->Root);
  EXPECT_EQ(*fsutil::ReadFile(m.authorityDir() + "/ca-chain.pem"), pki::CertPEM(chain));

  Config again = m.config(now.Add(std::chrono::minutes(2)));
  again.Rollover = true;
  auto [rolled, err] = Ensure(again);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(rolled.Rollover);
  EXPECT_FALSE(fs::exists(pki::previousDir(m.authorityDir())));
}

INSTANTIATE_TEST_SUITE_P(
    Crash, Leftovers,
    ::testing::Values(
        // Swapped, copy left: the old authority (root.key among it) beside
        // the new one.
        Leftover{"SwappedCopyLeft",
                 [](const Machine& m) { copyTree(m.authorityDir(), pki::previousDir(m.authorityDir())); },
                 {"var/db/quorvane/pki/.authority.previous"},
                 false},
        // Removal of the copy stopped half-way: only part of it is left.
        Leftover{"SwappedCopyHalfRemoved",
                 [](const Machine& m) {
                   const std::string prev = pki::previousDir(m.authorityDir());
                   copyTree(m.authorityDir(), prev);
                   fs::remove(prev + "/intermediate.crt");
                   fs::remove(prev + "/root.crt");
                 },
                 {"var/db/quorvane/pki/.authority.previous"},
                 false},
        // Set aside, the new one not in place.
        Leftover{"SetAside",
                 [](const Machine& m) { fs::rename(m.authorityDir(), pki::previousDir(m.authorityDir())); },
                 {},
                 true},
        // A working copy half built by a rollover, and one by a making.
        Leftover{"HalfBuilt",
                 [](const Machine& m) {
                   m.Write(std::string("var/db/quorvane/pki/.authority.next-") + deadSuffix() + "/root.key",
                           "key");
                   m.Write(std::string("var/db/quorvane/pki/.authority.new-") + deadSuffix() + "/root.crt",
                           "crt");
                 },
                 {std::string("var/db/quorvane/pki/.authority.next-") + deadSuffix(),
                  std::string("var/db/quorvane/pki/.authority.new-") + deadSuffix()},
                 false},
        // Prune stopped after removing a retired intermediate, before
        // ca-chain.pem was written again; and a temporary file left.
        Leftover{"PruneStopped",
                 [](const Machine& m) {
                   auto a = pki::Open(m.authorityDir());
                   ASSERT_TRUE(a.ok());
                   const std::string stale = pki::CertPEM({a->Intermediate, a->Intermediate, a->Root});
                   m.Write("var/db/quorvane/pki/authority/ca-chain.pem", stale);
                   m.Write(std::string("var/db/quorvane/pki/authority/retired/.0011223344556677.gone/x"), "x");
                   m.Write(std::string("var/db/quorvane/pki/authority/.ca-chain.pem.tmp-") + deadSuffix(),
                           "x");
                 },
                 {"var/db/quorvane/pki/authority/retired/.0011223344556677.gone",
                  std::string("var/db/quorvane/pki/authority/.ca-chain.pem.tmp-") + deadSuffix()},
                 false}),
    [](const auto& info) { return info.param.name; });

TEST(Settling, LeavesWhatALiveProcessIsMaking) {
  Machine m;
  const base::Time now = WholeSecond(base::Time::Now());
  MustEnsure(m.config(now));
  const std::string mine =
      "var/db/quorvane/pki/.authority.next-" + fsutil::MakerText(fsutil::Self()) +
      "-0011223344556677/root.key";
  m.Write(mine, "key");
  const std::string entry =
      "var/db/quorvane/pki/certificates/.api.new-" + fsutil::MakerText(fsutil::Self()) +
                            "-0011223344556677/cert.pem";
  m.Write(entry, "crt");
  MustEnsure(m.config(now));
  EXPECT_TRUE(fs::exists(m.Sub(mine)));
  EXPECT_TRUE(fs::exists(m.Sub(entry)));
}

// An entry whose files disagree (an older renewal wrote them one at a
// time) is renewed, and comes out whole.
TEST_F(Ensuring, RenewsAnEntryWhoseFilesDisagree) {
  MustEnsure(m.config(now));
  const std::string web = m.entryFile("quorvane-web", "fullchain.pem");
  auto a = pki::Open(m.authorityDir());
  ASSERT_TRUE(a.ok());
  struct Case {
    const char* file;
    std::string data;
  };
  const Case cases[] = {
      // The old fullchain beside a new leaf: fullchain differs.
      {"fullchain.pem", *fsutil::ReadFile(m.entryFile("quorvane-agents", "fullchain.pem"))},
      // A chain that does not lead to the root.
      {"chain.pem", pki::CertPEM({a->Root})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    m.Write("var/db/quorvane/pki/certificates/quorvane-web/" + std::string(c.file), c.data);
    const Plan p = PlanEnsure(m.config(now));
    ASSERT_EQ(p.Steps.size(), 2u);
    EXPECT_EQ(p.Steps[0].Action, "renewed");
    EXPECT_TRUE(p.Steps[0].Reason.starts_with("its files disagree: ")) << p.Steps[0].Reason;
    EXPECT_EQ(p.Steps[1].Action, "kept");
    MustEnsure(m.config(now));
    const std::string cert = *fsutil::ReadFile(m.entryFile("quorvane-web", "cert.pem"));
    const std::string chain = *fsutil::ReadFile(m.entryFile("quorvane-web", "chain.pem"));
    EXPECT_EQ(*fsutil::ReadFile(web), cert + chain);
    EXPECT_EQ(PlanEnsure(m.config(now)).Steps[0].Action, "kept");
  }
}

}  // namespace
}  // namespace installca
