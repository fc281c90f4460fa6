/*
 * Runs PlanEnsure, and Settle in one test, against Machine directories and compares steps, blocks,
 * warnings and the closing sentence. Most tests first bring a machine to a good state with
 * MustEnsure, then change one thing in the config or on disk, so that the reason given can be
 * traced to that change. Times are computed from one fixed whole second, t0, and passed in through
 * the config, which lets a test look years ahead without waiting. The steps helper turns a plan
 * into lines that show entry, action and reason together.
 */
#include <cerrno>
#include <functional>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/fsutil/files.h"
#include "pki/checks.h"
#include "pki/installca/testing/machine.h"
#include "pki/revocation/lists.h"
#include "testsupport/logcapture.h"

namespace installca {
namespace {

using testing::Machine;
using testing::MustEnsure;
using testing::WholeSecond;

constexpr auto kDay = std::chrono::hours(24);

// Just the identifiers, for tests where the wording of a finding is not what matters.
std::vector<std::string> ids(const std::vector<pki::Finding>& fs) {
  std::vector<std::string> out;
  for (const auto& f : fs) out.push_back(f.ID);
  return out;
}

// "entry: action (reason)" per step.
std::vector<std::string> steps(const Plan& p) {
  // A blocked step has neither action nor reason, so it prints as the entry name followed by ":
  // ()" with two spaces; the tables below look for that form.
  std::vector<std::string> out;
  for (const auto& s : p.Steps) out.push_back(s.Entry + ": " + s.Action + " (" + s.Reason + ")");
  return out;
}

// Gives each test its own Machine, with a config for a chosen time and a store over the same
// directory. The store is made anew on each call, so tests read back what is on disk at that
// moment.
class Planner : public ::testing::Test {
 protected:
  Config cfg(base::Time now) const { return m.config(now); }
  certstore::Store store() const { return certstore::Store{m.storeDir()}; }

  void addOther(const std::string& name, base::Time now, const certstore::Meta& meta) {
    testing::AddOther(m, name, now, meta);
  }

  Machine m;
  // Text forms of a time in these tests carry whole seconds, so starting from one keeps
  // comparisons with stored times exact.
  const base::Time t0 = WholeSecond(base::Time::Now());
};

// With nothing on disk, the plan creates an authority, issues both services, publishes everything
// and adds the root to the trust store. The sentence is compared in full here, which also pins the
// order of its parts and of the names in it.
TEST_F(Planner, FreshMachine) {
  Plan p = PlanEnsure(cfg(t0));
  EXPECT_TRUE(p.Create);
  EXPECT_FALSE(p.Authority);
  EXPECT_EQ(p.Blocks, std::vector<pki::Finding>{});
  EXPECT_FALSE(p.Refusal());
  EXPECT_EQ(steps(p), (std::vector<std::string>{"quorvane-web: issued (the authority is new)",
                                                "quorvane-agents: issued (the authority is new)"}));
  EXPECT_TRUE(p.Installers);
  EXPECT_EQ(p.Lists, std::vector<std::string>{"all"});
  EXPECT_EQ(p.Trust, "add");
  EXPECT_EQ(
      p.Would,
      "make this installation's certificate authority in " + m.authorityDir() +
          " (a root and an intermediate, ECDSA P-384, keys from this machine's random source, written 0600); "
          "issued quorvane-web (the authority is new); issued quorvane-agents (the authority is new); naming "
          "box7.example.internal, box7, localhost, 127.0.0.1, ::1, 192.0.2.10, 2001:db8::10; write the "
          "root's device installers in " +
          m.publicDir() +
          "; make the revocation list(s) again (all); trust the root in this machine's trust store. Nothing "
          "is fetched from the network");

  // Without a trust store or lists the sentence says so.
  Config c = cfg(t0);
  c.Trust.reset();
  // Clearing this one directory is enough to turn the lists off, although the public directory is
  // still set.
  c.RevocationDir.clear();
  Plan q = PlanEnsure(c);
  EXPECT_EQ(q.Trust, "not-asked");
  EXPECT_EQ(q.Lists, std::vector<std::string>{});
  EXPECT_TRUE(q.Would.ends_with("; leave the trust store as it is. Nothing is fetched from the network"))
      << q.Would;
}

TEST_F(Planner, NotAskedToCreate) {
  Config c = cfg(t0);
  // The plan ends early in this case, so there is a block but no step and no sentence.
  c.Create = false;
  Plan p = PlanEnsure(c);
  ASSERT_EQ(p.Blocks.size(), 1u);
  EXPECT_EQ(p.Blocks[0].ID, "no-authority");
  EXPECT_EQ(p.Blocks[0].Message,
            "this installation has no certificate authority yet; making one was not asked for");
  EXPECT_EQ(p.Would, "");
  // Callers can tell this refusal by its error kind, not just by its text.
  EXPECT_TRUE(p.Refusal().Is(pki::ErrNoAuthority));
  EXPECT_EQ(p.Refusal().Text(), p.Blocks[0].Message);
  EXPECT_EQ(p.Steps.size(), 0u);

  c.Create = true;
  // Here an authority may be made, but there is none to roll over yet. The finding has the same
  // identifier as before, so the message and the error kind are what tell the two cases apart.
  c.Rollover = true;
  Plan r = PlanEnsure(c);
  EXPECT_EQ(ids(r.Blocks), std::vector<std::string>{"no-authority"});
  EXPECT_EQ(r.Blocks[0].Message, "there is no authority to roll over yet");
  EXPECT_FALSE(r.Refusal().Is(pki::ErrNoAuthority));
}

TEST_F(Planner, RolloverAhead) {
  // Made at t0; the services issued ten days before the intermediate has
  // 364 days left; planned at that point.
  const base::Time seeded = t0.Add((1825 - 374) * kDay);
  // The intermediate lasts 1825 days, so this is day 1461. The services date from day 1451, when
  // 374 days were left: outside the 365-day window, so seeding them does not itself start a
  // rollover, and at ten days old they have no reason of their own to be renewed.
  const base::Time at = t0.Add((1825 - 364) * kDay);
  base::Made made;
  // The authority is made separately at t0 so that it is older than the certificates; MustEnsure
  // then finds it and issues from it.
  ASSERT_TRUE(pki::Create(m.authorityDir(), "box7.example.internal", {}, t0, made).ok());
  MustEnsure(cfg(seeded));
  // An entry that is no service shows that a rollover reaches the authority's other certificates
  // too.
  addOther("api", seeded, {.Purpose = pki::kPurposeClient, .Source = "authority", .Created = seeded});

  Plan p = PlanEnsure(cfg(at));
  EXPECT_EQ(p.Blocks, std::vector<pki::Finding>{});
  ASSERT_TRUE(p.Rollover);
  EXPECT_EQ(p.RolloverReason, "the intermediate ends in 364 days");
  EXPECT_EQ(steps(p), (std::vector<std::string>{"quorvane-web: renewed (the intermediate is rolled over)",
                                                "quorvane-agents: renewed (the intermediate is rolled over)",
                                                "api: renewed (the intermediate is rolled over)"}));
  EXPECT_EQ(p.Lists, std::vector<std::string>{"all"});
  EXPECT_NE(p.Would.find("; roll the intermediate over (the intermediate ends in 364 days): the root signs "),
            std::string::npos)
      << p.Would;

  // Without the root key: no rollover, a warning, and the other rules.
  ASSERT_EQ(::unlink((m.authorityDir() + "/root.key").c_str()), 0);
  // Same time and same certificates, but the key is gone: what was a rollover becomes a warning,
  // and the entries are judged by the ordinary rules, which keep them.
  Plan q = PlanEnsure(cfg(at));
  EXPECT_FALSE(q.Rollover);
  EXPECT_EQ(q.RolloverReason, "");
  EXPECT_EQ(q.Blocks, std::vector<pki::Finding>{});
  const std::string end = base::FormatRFC3339(pki::NotAfter(q.Authority->Intermediate));
  EXPECT_EQ(q.Warnings,
            (std::vector<pki::Finding>{
                {"rollover-needs-root-key",
                 "the intermediate ends on " + end +
                     " and the root key is not on this machine to sign the next; bring root.key back and "
                     "run cert.authority_rollover"}}));
  EXPECT_EQ(steps(q),
            (std::vector<std::string>{"quorvane-web: kept (it is current)",
                                      "quorvane-agents: kept (it is current)", "api: kept (it is current)"}));

  // Asked for, the root key missing: the rollover planner's refusal.
  Config asked = cfg(at);
  // Asking for it explicitly turns the missing key from a warning into a block, since the request
  // cannot be met.
  asked.Rollover = true;
  Plan r = PlanEnsure(asked);
  EXPECT_EQ(ids(r.Blocks), std::vector<std::string>{"rollover-refused"});
  EXPECT_TRUE(r.Blocks[0].Message.starts_with("the root key is not on this machine; bring root.key back to "))
      << r.Blocks[0].Message;
}

// Plans the same seeded machine under a series of changed configs. The cases share one machine, so
// they rely on planning leaving the disk as it was.
TEST_F(Planner, StepRules) {
  MustEnsure(cfg(t0));
  addOther("api", t0, {.Purpose = pki::kPurposeClient, .Source = "authority", .Created = t0});
  struct Case {
    std::string name;
    std::function<void(Config&)> change;
    std::vector<std::string> want;
  };
  // Each change triggers one rule. A new address renews the services but not api, which was not
  // issued for the machine's names. At day 250 a 365-day certificate has 115 days left, for
  // services and others alike. A different list address renews the three entries, while an empty
  // one switches that check off and keeps them.
  const std::vector<Case> cases = {
      {"current",
       [](Config&) {},
       {"quorvane-web: kept (it is current)", "quorvane-agents: kept (it is current)",
        "api: kept (it is current)"}},
      {"new_address",
       [](Config& c) { c.Addresses.push_back("198.51.100.9"); },
       {"quorvane-web: renewed (it does not name 198.51.100.9)",
        "quorvane-agents: renewed (it does not name 198.51.100.9)", "api: kept (it is current)"}},
      {"force_one",
       [](Config& c) {
         c.Force = true;
         // Naming an entry also narrows the plan to it, so the other two do not show up as steps.
         c.Name = "quorvane-web";
       },
       {"quorvane-web: renewed (asked for)"}},
      {"name_another_entry", [](Config& c) { c.Name = "api"; }, {"api: kept (it is current)"}},
      {"two_thirds_through",
       [this](Config& c) { c.Now = t0.Add(250 * kDay); },
       {"quorvane-web: renewed (it has 115 days left)", "quorvane-agents: renewed (it has 115 days left)",
        "api: renewed (it has 115 days left)"}},
      {"other_list_url",
       [](Config& c) { c.CRLBase = "http://elsewhere.example/crl"; },
       {"quorvane-web: renewed (it does not name this authority's revocation list)",
        "quorvane-agents: renewed (it does not name this authority's revocation list)",
        "api: renewed (it does not name this authority's revocation list)"}},
      {"no_list_url_checked",
       [](Config& c) { c.CRLBase.clear(); },
       {"quorvane-web: kept (it is current)", "quorvane-agents: kept (it is current)",
        "api: kept (it is current)"}},
      {"own_services",
       [](Config& c) {
         c.Services = {"web", "mail"};
       },
       // agents is now just another entry of the authority, in the store's order.
       {"quorvane-web: kept (it is current)", "quorvane-mail: issued (there was none)",
        "api: kept (it is current)", "quorvane-agents: kept (it is current)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh config per case keeps one case's change from reaching the next.
    Config conf = cfg(t0);
    c.change(conf);
    Plan p = PlanEnsure(conf);
    EXPECT_EQ(p.Blocks, std::vector<pki::Finding>{});
    EXPECT_EQ(steps(p), c.want);
  }
  // A certificate issued by another authority's intermediate.
  Machine other;
  // A second machine has its own authority, which makes its certificates valid in themselves but
  // foreign to the first.
  MustEnsure(other.config(t0));
  // The certificate, its chains and its key are copied together, so the files still agree with
  // each other and the issuer is the difference left to find.
  for (const char* f : {"cert.pem", "chain.pem", "fullchain.pem", "key.pem"}) {
    auto data = fsutil::ReadFile(other.entryFile("quorvane-web", f));
    ASSERT_TRUE(data.ok());
    ASSERT_FALSE(fsutil::WriteFileAtomic(m.entryFile("quorvane-web", f), *data, 0600));
  }
  EXPECT_EQ(steps(PlanEnsure(cfg(t0)))[0], "quorvane-web: renewed (it was issued by another intermediate)");
}

// Each case damages a machine or its config in one way and lists the findings and steps expected.
// The steps matter as much as the blocks: they show that a fault in one entry does not stop the
// others from being planned.
TEST_F(Planner, Blocks) {
  using Change = std::function<void(const Machine&, Config&)>;
  // Reads an entry's metadata, lets the case edit it and writes it back, leaving the certificate
  // and key files untouched. The ASSERT macros return from this helper alone, not from the test
  // that calls it.
  auto meta = [](const Machine& mc, const std::string& name,
                 const std::function<void(certstore::Meta&)>& edit) {
    certstore::Store st{mc.storeDir()};
    auto e = st.Get(name);
    ASSERT_TRUE(e.ok()) << e.error().Text();
    certstore::Meta m = e->Meta;
    edit(m);
    base::Made made;
    ASSERT_FALSE(st.SetMeta(name, m, made));
  };
  struct Case {
    std::string name;
    Change change;
    std::vector<pki::Finding> blocks;  // an empty message is not compared
    std::vector<std::string> steps;
  };
  // What both services look like when nothing is wrong; cases take one line of it for the service
  // they did not touch.
  const std::vector<std::string> current = {"quorvane-web: kept (it is current)",
                                            "quorvane-agents: kept (it is current)"};
  // Two results are easy to misread. An unreadable revocation record blocks the plan, yet the
  // services still show as current, because steps are worked out regardless. An unreadable store
  // gives a single finding and no steps, as nothing is known about its entries.
  const std::vector<Case> cases = {
      {"force_without_name",
       [](const Machine&, Config& c) { c.Force = true; },
       {{"force-needs-name", "force issues one certificate again; name it"}},
       current},
      {"no_such_certificate",
       [](const Machine&, Config& c) { c.Name = "mail"; },
       {{"no-such-certificate",
         "mail is not a certificate this installation's authority keeps; cert.list names them (source "
         "authority)"}},
       {}},
      {"revoked_service",
       [&](const Machine& mc, Config&) {
         meta(mc, "quorvane-web", [&](certstore::Meta& x) { x.Revoked = t0; });
       },
       {{"entry-revoked", ""}},
       {"quorvane-web:  ()", current[1]}},
      {"imported_service",
       [&](const Machine& mc, Config&) {
         // The source is what decides: the certificate is still the authority's own, yet it is
         // refused once its metadata says it was imported.
         meta(mc, "quorvane-web", [](certstore::Meta& x) { x.Source = "import"; });
       },
       {{"entry-unusable",
         "the web certificate: quorvane-web is not a certificate this authority keeps (source \"import\"); "
         "it is left alone"}},
       {"quorvane-web:  ()", current[1]}},
      {"service_without_key",
       [](const Machine& mc, Config&) {
         ASSERT_EQ(::unlink(mc.entryFile("quorvane-agents", "key.pem").c_str()), 0);
       },
       {{"entry-unusable", ""}},
       {current[0], "quorvane-agents:  ()"}},
      {"unreadable_service",
       [](const Machine& mc, Config&) {
         // A lone brace is not complete JSON, so the entry exists but cannot be read; that must
         // block and not pass for a missing entry.
         ASSERT_FALSE(fsutil::WriteFileAtomic(mc.entryFile("quorvane-web", "meta.json"), "{", 0644));
       },
       {{"entry-unreadable", ""}},
       {"quorvane-web:  ()", current[1]}},
      {"store_unreadable",
       [](const Machine& mc, Config& c) {
         // A plain file where the store directory should be makes the listing itself fail.
         mc.Write("not-a-dir", "");
         c.Store.Dir = mc.Sub("not-a-dir");
       },
       {{"store-unreadable", ""}},
       {}},
      {"revocation_unreadable",
       [](const Machine& mc, Config&) { mc.Write("var/db/quorvane/pki/revocation/state.json", "{", 0600); },
       {{"revocation-unreadable", ""}},
       current},
      {"several_at_once",
       [&](const Machine& mc, Config& c) {
         // Findings keep the order in which planning meets them: the missing name is noticed
         // before the steps are worked out, so it precedes the revoked entry.
         c.Force = true;
         meta(mc, "quorvane-agents", [&](certstore::Meta& x) { x.Revoked = t0; });
       },
       {{"force-needs-name", ""}, {"entry-revoked", ""}},
       {current[0], "quorvane-agents:  ()"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new machine for each case, because the changes leave lasting damage on disk.
    Machine mc;
    MustEnsure(mc.config(t0));
    Config conf = mc.config(t0);
    c.change(mc, conf);
    Plan p = PlanEnsure(conf);
    // This must stop the case on a mismatch, since the loop below uses the same index for both
    // lists.
    ASSERT_EQ(ids(p.Blocks), ids(c.blocks));
    for (size_t i = 0; i < p.Blocks.size(); ++i) {
      if (!c.blocks[i].Message.empty()) {
        EXPECT_EQ(p.Blocks[i].Message, c.blocks[i].Message);
      }
    }
    // With several findings, the first is the one the refusal shows.
    EXPECT_EQ(p.Refusal().Text(), p.Blocks[0].Message);
    EXPECT_EQ(steps(p), c.steps);
    // None of these cases ends the planning early, so the sentence is there even when the plan is
    // blocked.
    EXPECT_NE(p.Would, "");
  }
}

// Compares two full messages, including the directory to delete. One service is revoked and the
// other has lost its key, and the findings follow the order of the configured services.
TEST_F(Planner, BlockSentences) {
  MustEnsure(cfg(t0));
  certstore::Meta revoked = store().Get("quorvane-web")->Meta;
  revoked.Revoked = t0;
  base::Made made;
  ASSERT_FALSE(store().SetMeta("quorvane-web", revoked, made));
  ASSERT_EQ(::unlink(m.entryFile("quorvane-agents", "key.pem").c_str()), 0);
  Plan p = PlanEnsure(cfg(t0));
  EXPECT_EQ(p.Blocks, (std::vector<pki::Finding>{
                          {"entry-revoked", "the web certificate is revoked; delete " + m.storeDir() +
                                                "/quorvane-web so a new one is issued with a new key"},
                          {"entry-unusable",
                           "the agents certificate: quorvane-agents has lost its private key, so no "
                           "service can use it; delete " +
                               m.storeDir() + "/quorvane-agents and run this again"}}));
}

// Puts four kinds of entry beside the services: a current one, a revoked one, one without its key
// and an imported one. The steps list the services first and the rest in the store's order, with
// the imported one absent.
TEST_F(Planner, OtherEntries) {
  MustEnsure(cfg(t0));
  addOther("api", t0, {.Purpose = pki::kPurposeClient, .Source = "authority", .Created = t0});
  addOther("old", t0, {.Purpose = pki::kPurposeClient, .Source = "authority", .Created = t0, .Revoked = t0});
  addOther("lost", t0, {.Purpose = pki::kPurposeClient, .Source = "authority", .Created = t0});
  addOther("bought", t0, {.Purpose = pki::kPurposeServer, .Source = "import", .Created = t0});
  ASSERT_EQ(::unlink(m.entryFile("lost", "key.pem").c_str()), 0);
  Plan p = PlanEnsure(cfg(t0));
  // Revoked ones are kept as they are; imported ones are not the
  // authority's to plan.
  EXPECT_EQ(steps(p), (std::vector<std::string>{
                          "quorvane-web: kept (it is current)", "quorvane-agents: kept (it is current)",
                          "api: kept (it is current)", "lost:  ()", "old: kept (it is revoked)"}));
  EXPECT_EQ(p.Blocks,
            (std::vector<pki::Finding>{
                {"entry-unusable", "lost has lost its private key; delete it and issue it again"}}));
  // The entry exists and can be read, but its source is not the authority, so asking for it by
  // name gives the same finding as a name that is not there.
  EXPECT_EQ(PlanEnsure([&] {
              Config c = cfg(t0);
              c.Name = "bought";
              return c;
            }())
                .Blocks.at(0)
                .ID,
            "no-such-certificate");
}

// The revocation record says what is revoked, whatever the store's mark
// says: no renewal (a rollover renews everything it may) certifies a
// certificate whose serial is recorded, nor a key one was revoked for, and
// a service certificate so revoked blocks as a marked one does.
struct RecordCase {
  std::string name;
  // The record's entry, given the entry's current certificate.
  std::function<revocation::Entry(const certstore::Entry& e)> recorded;
  std::string entry;  // whose certificate the record is made from
  std::vector<std::string> blocks;
  std::vector<std::string> steps;
};

// Combines the Planner fixture with a parameter, so the cases get a seeded machine's helpers as
// well as their own data.
class RecordRules : public Planner, public ::testing::WithParamInterface<RecordCase> {};

TEST_P(RecordRules, NothingRevokedIsCertifiedAgain) {
  MustEnsure(cfg(t0));
  addOther("api", t0, {.Purpose = pki::kPurposeClient, .Source = "authority", .Created = t0});
  auto e = store().Get(GetParam().entry);
  ASSERT_TRUE(e.ok()) << e.error().Text();
  const revocation::Lists lists{cfg(t0).RevocationDir, cfg(t0).PublicDir};
  // The existing record is loaded and added to, so what it already holds is kept when it is saved
  // again.
  auto record = lists.Load();
  ASSERT_TRUE(record.ok());
  record->Entries.push_back(GetParam().recorded(*e));
  base::Made made;
  ASSERT_FALSE(lists.save(*record, made));
  // Guards the premise: the entry carries no mark, so a revoked result can come from nothing but
  // the record.
  ASSERT_TRUE(store().Get(GetParam().entry)->Meta.Revoked.IsZero());

  Config c = cfg(t0.Add(kDay));
  // A rollover renews whatever it may, which makes it the strictest test: an entry still shown as
  // kept was held back by its revocation.
  c.Rollover = true;
  Plan p = PlanEnsure(c);
  EXPECT_EQ(ids(p.Blocks), GetParam().blocks);
  EXPECT_EQ(steps(p), GetParam().steps);
  // Asked for by name and forced, it is kept all the same.
  if (GetParam().blocks.empty() && GetParam().steps.back() == "api: kept (it is revoked)") {
    // No rollover is asked for here. Force by name is the other strong reason to renew, and
    // revocation must win over it too.
    Config forced = cfg(t0.Add(kDay));
    forced.Name = "api";
    forced.Force = true;
    EXPECT_EQ(steps(PlanEnsure(forced)), std::vector<std::string>{"api: kept (it is revoked)"});
  }
}

const std::vector<std::string> kRolled = {"quorvane-web: renewed (the intermediate is rolled over)",
                                          "quorvane-agents: renewed (the intermediate is rolled over)"};

// The expected steps of a rollover, with the last line left to the case because api is where the
// outcomes differ.
std::vector<std::string> rolledAnd(const std::string& api) {
  std::vector<std::string> out = kRolled;
  out.push_back(api);
  return out;
}

// Builds one record entry for the given certificate. Serial and key are passed separately so that
// a case can match on one, on both, or on the entry's name alone.
revocation::Entry recordOf(const certstore::Entry& e, std::string serial, std::string key, base::Time at) {
  return {.Serial = std::move(serial), .Issuer = "0011223344556677", .Reason = "keyCompromise", .RevokedAt = at,
          .Name = e.Name, .KeySHA256 = std::move(key)};
}

// The hash of the certificate's public key, in the form the record stores and compares.
std::string keyOf(const certstore::Entry& e) { return pki::KeySHA256(X509_get0_pubkey(e.Leaf.get())); }

// The first three cases hold api back by its serial, by its key and by its name. A record with
// neither a matching serial nor a key counts against an entry created at the moment of revocation,
// but not against one created an hour later, so the fourth case is renewed. The last case blocks,
// because a service may not go on with a revoked certificate.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecordRules,
    ::testing::Values(
        RecordCase{"ItsSerialUnmarked",
                   [](const certstore::Entry& e) {
                     return recordOf(e, revocation::SerialOf(e.Leaf), keyOf(e), e.Meta.Created);
                   },
                   "api",
                   {},
                   rolledAnd("api: kept (it is revoked)")},
        // A crash left the entry holding a newer certificate on the key
        // that was revoked.
        RecordCase{"ItsKeyUnderAnotherSerial",
                   [](const certstore::Entry& e) { return recordOf(e, "1234ABCD", keyOf(e), e.Meta.Created); },
                   "api",
                   {},
                   rolledAnd("api: kept (it is revoked)")},
        // A record written before keys were kept with it.
        RecordCase{"AnOlderRecordNamingIt",
                   [](const certstore::Entry& e) { return recordOf(e, "1234ABCD", "", e.Meta.Created); },
                   "api",
                   {},
                   rolledAnd("api: kept (it is revoked)")},
        // The entry was made again, with a new key, after that revocation.
        RecordCase{"AnOlderRecordOfAnEntryMadeAgain",
                   [](const certstore::Entry& e) {
                     // The revocation lies one hour before the entry was created, so the name it
                     // mentions belonged to an earlier certificate.
                     return recordOf(e, "1234ABCD", "", e.Meta.Created.Add(-std::chrono::hours(1)));
                   },
                   "api",
                   {},
                   rolledAnd("api: renewed (the intermediate is rolled over)")},
        RecordCase{"AServiceCertificate",
                   [](const certstore::Entry& e) {
                     // The other entries are still renewed beside the block, so one revoked
                     // service does not hide what is planned for the rest.
                     return recordOf(e, revocation::SerialOf(e.Leaf), keyOf(e), e.Meta.Created);
                   },
                   "quorvane-web",
                   {"entry-revoked"},
                   {"quorvane-web:  ()", "quorvane-agents: renewed (the intermediate is rolled over)",
                    "api: renewed (the intermediate is rolled over)"}}),
    [](const auto& info) { return info.param.name; });

// The settle finishes a mark the record holds and the entry lacks, with
// the record's time, and logs it once.
TEST_F(Planner, TheSettleFinishesAMarkTheRecordHolds) {
  MustEnsure(cfg(t0));
  addOther("api", t0, {.Purpose = pki::kPurposeClient, .Source = "authority", .Created = t0});
  addOther("web2", t0, {.Purpose = pki::kPurposeServer, .Source = "authority", .Created = t0});
  const revocation::Lists lists{cfg(t0).RevocationDir, cfg(t0).PublicDir};
  auto api = store().Get("api");
  auto web2 = store().Get("web2");
  ASSERT_TRUE(api.ok() && web2.ok());
  // Five minutes past t0, so that a mark set from the config's own time would be told apart from
  // one that takes the record's.
  const base::Time at = t0.Add(std::chrono::minutes(5));
  revocation::State record;
  record.Entries.push_back(recordOf(*api, revocation::SerialOf(api->Leaf), keyOf(*api), at));
  // The serial is not the one web2 holds, which leaves the key as the way to recognise it; api,
  // above, is recorded under its own serial.
  record.Entries.push_back(recordOf(*web2, "1234ABCD", keyOf(*web2), at));
  base::Made made;
  ASSERT_FALSE(lists.save(record, made));

  // Capturing has to start before Settle runs, or its messages would be missed.
  testsupport::LogCapture log;
  ASSERT_FALSE(Settle(cfg(t0)));
  EXPECT_EQ(store().Get("api")->Meta.Revoked, at);
  EXPECT_EQ(store().Get("web2")->Meta.Revoked, at);
  // An entry the record does not hold stays unmarked.
  EXPECT_TRUE(store().Get("quorvane-web")->Meta.Revoked.IsZero());
  EXPECT_EQ(log.Messages(),
            (std::vector<std::string>{
                "host: certificates: marked api revoked, as the revocation record holds its serial " +
                    revocation::SerialOf(api->Leaf) + " revoked since " + base::FormatRFC3339(at),
                "host: certificates: marked web2 revoked, as the revocation record holds serial 1234ABCD, a "
                "certificate for the key it keeps, revoked since " +
                    base::FormatRFC3339(at)}));
  // The marks are now in place, so a second run finds nothing to finish and the count of messages
  // stays at two.
  ASSERT_FALSE(Settle(cfg(t0)));
  EXPECT_EQ(log.Messages().size(), 2u);
}

// Replaces the web certificate by one that differs from a good one in a single respect, a second
// list address, to show that the right address being among several is not enough.
TEST_F(Planner, TwoDistributionPoints) {
  MustEnsure(cfg(t0));
  auto a = pki::Open(m.authorityDir());
  ASSERT_TRUE(a.ok());
  // Made the way the planner makes it, from the base address and the current intermediate, so the
  // first of the two addresses is a true match.
  const std::string url = pki::CRLURL(cfg(t0).CRLBase, a->Intermediate);
  // The web certificate re-signed naming its list twice over.
  auto e = store().Get("quorvane-web");
  auto key = store().Key("quorvane-web");
  ASSERT_TRUE(e.ok() && key.ok());
  pki::CertTemplate t;
  t.Subject.CommonName = "box7.example.internal";
  t.NotBefore = t0.Add(-std::chrono::hours(1));
  t.NotAfter = t0.Add(365 * kDay);
  t.KeyUsage = pki::kDigitalSignature;
  t.BasicConstraintsValid = true;
  // These names and the addresses below are the ones the machine's config asks for; leaving one
  // out would have the entry renewed for a missing name before its list addresses were looked at.
  t.DNSNames = {"box7.example.internal", "box7", "localhost"};
  t.IPAddresses = pki::splitNames({"127.0.0.1", "::1", "192.0.2.10", "2001:db8::10"}).IPs;
  t.CRLDistributionPoints = {url, url + "?again"};
  auto interKey = pki::readKey(m.authorityDir() + "/intermediate.key");
  ASSERT_TRUE(interKey.ok());
  // Signed by the authority's own intermediate on the entry's existing key, so the issuer and key
  // checks pass as well.
  auto twice = pki::sign({}, t, a->Intermediate, *key, *interKey);
  ASSERT_TRUE(twice.ok()) << twice.error().Text();
  base::Made made;
  // Storing it with the authority's chain keeps the entry's files in agreement, which is tested
  // before the list addresses.
  ASSERT_TRUE(store().Replace("quorvane-web", *twice, a->Chain(), e->Meta, made).ok());
  EXPECT_EQ(pki::CRLURLsOf(*twice).size(), 2u);

  EXPECT_EQ(steps(PlanEnsure(cfg(t0)))[0],
            "quorvane-web: renewed (it does not name this authority's revocation list)");
  Config noBase = cfg(t0);
  // The same certificate is kept once no base address is configured, which proves that the two
  // addresses were the sole reason for renewal.
  noBase.CRLBase.clear();
  EXPECT_EQ(steps(PlanEnsure(noBase))[0], "quorvane-web: kept (it is current)");
}

TEST_F(Planner, IntermediateEnded) {
  base::Made made;
  ASSERT_TRUE(pki::Create(m.authorityDir(), "box7", {}, t0, made).ok());
  // Without the root key no rollover can be planned. With it, the ended intermediate would be
  // replaced and the block under test would not arise.
  ASSERT_EQ(::unlink((m.authorityDir() + "/root.key").c_str()), 0);
  auto a = pki::Open(m.authorityDir());
  const base::Time end = pki::NotAfter(a->Intermediate);
  // The time is exactly the end, the first moment that counts as ended. The machine has no
  // certificates yet, so both services are to be issued, and that is what makes the ended
  // intermediate a block.
  Plan p = PlanEnsure(cfg(end));
  EXPECT_EQ(ids(p.Blocks), std::vector<std::string>{"intermediate-ended"});
  EXPECT_EQ(p.Blocks[0].Message, "the intermediate " + pki::CommonName(a->Intermediate) + " ended on " +
                                     base::FormatRFC3339(end) +
                                     "; nothing is issued from it, and a new one must be signed by the root");
  // The warning stands beside the block: one says what is wrong, the other what to bring back.
  EXPECT_EQ(ids(p.Warnings), std::vector<std::string>{"rollover-needs-root-key"});
  // A second before its end it still issues.
  EXPECT_EQ(PlanEnsure(cfg(end.Add(-std::chrono::seconds(1)))).Blocks, std::vector<pki::Finding>{});
}

TEST_F(Planner, BrokenAndSetAside) {
  base::Made made;
  ASSERT_TRUE(pki::Create(m.authorityDir(), "box7", {}, t0, made).ok());
  // Set aside as an interrupted rollover leaves it: planned from the copy.
  const std::string aside = pki::previousDir(m.authorityDir());
  // Moving the whole directory leaves nothing in the usual place and an intact authority in the
  // copy.
  ASSERT_EQ(::rename(m.authorityDir().c_str(), aside.c_str()), 0);
  Plan p = PlanEnsure(cfg(t0));
  EXPECT_TRUE(p.PutBack);
  EXPECT_FALSE(p.Create);
  ASSERT_TRUE(p.Authority);
  // Although it was read from the copy, the authority gives its usual directory.
  EXPECT_EQ(p.Authority->Dir, m.authorityDir());
  EXPECT_NE(p.Would.find("; first put back the authority an interrupted rollover set aside; "),
            std::string::npos);

  // With a file gone from the copy, the authority is damaged and not merely absent. The plan must
  // then refuse, because making a new one would go over what is left.
  ASSERT_EQ(::unlink((aside + "/intermediate.crt").c_str()), 0);
  Plan broken = PlanEnsure(cfg(t0));
  ASSERT_EQ(ids(broken.Blocks), std::vector<std::string>{"authority-broken"});
  EXPECT_TRUE(broken.Blocks[0].Message.ends_with("; nothing is made over it")) << broken.Blocks[0].Message;
  EXPECT_EQ(broken.Would, "");
  // The cause is kept through the refusal, so a caller can still see that a file was not found.
  EXPECT_EQ(broken.Refusal().Errno(), ENOENT);
}

}  // namespace
}  // namespace installca
