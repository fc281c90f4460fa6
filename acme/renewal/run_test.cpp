// The renewal run against pebble: http-01 answers are fetched from nginx
// serving the web root, an outage is nginx stopped. pebble issues six-day
// certificates (a two-day threshold and window) and the run's clock is moved
// instead of waiting.
#include "acme/renewal/run.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <ostream>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "acme/client/testing/peers.h"
#include "acme/renewal/index.h"
#include "acme/renewal/order.h"
#include "acme/renewal/testing/entries.h"
#include "acme/renewal/testing/provider.h"
#include "internal/fsutil/files.h"
#include "internal/jsonio/decode.h"
#include "pki/authority.h"
#include "pki/checks.h"
#include "pki/lock.h"
#include "pki/revocation/lists.h"
#include "testsupport/platform.h"
#include "testsupport/tempdir.h"

namespace acmerenewal {
namespace {

using namespace std::chrono_literals;
namespace peers = acmecert::testing;

const std::string kZone = "acme.test";
constexpr std::chrono::hours kDay{24};

class RenewalAtPebble : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp = new testsupport::TempDir();
    ::chmod(tmp->path().c_str(), 0755);
    for (auto d : {"named", "nginx", "pebble"}) tmp->Mkdir(d);
    webroot = tmp->Sub("www");
    auto n = peers::Named::Start(tmp->Sub("named"), kZone);
    ASSERT_TRUE(n.ok()) << n.error().Text();
    named = n->release();
    auto w = peers::WebRoot::Start(tmp->Sub("nginx"), webroot);
    ASSERT_TRUE(w.ok()) << w.error().Text();
    web = w->release();
    auto p = peers::Pebble::Start(
        tmp->Sub("pebble"), {.httpPort = web->port(), .dnsPort = named->port(), .validitySeconds = 518400});
    ASSERT_TRUE(p.ok()) << p.error().Text();
    pebble = p->release();
  }
  static void TearDownTestSuite() {
    delete pebble;
    delete web;
    delete named;
    delete tmp;
  }

  testsupport::TempDir dir;
  base::Time clock = base::Time::Now();
  std::vector<std::string> logs;
  renewDeps d;

  void SetUp() override {
    testsupport::SkipIfSuiteSkipped();
    {
      base::Error restarted = web->Restart();
      ASSERT_FALSE(restarted) << restarted.Text();
    }
    d.store = certstore::Store{dir.Sub("pki/certificates")};
    d.acmeDir = dir.Sub("pki/acme");
    d.accounts = acmecert::Accounts{dir.Sub("pki/acme/accounts")};
    d.liveDir = dir.Sub("pki/acme-live");
    d.authorityDir = dir.Sub("pki/authority");
    d.client = acmecert::Client{acmecert::NewHTTP(pebble->caFile())};
    d.solvers = solverDeps{.webroot = webroot};
    d.now = [this] { return clock; };
    d.logf = [this](const std::string& l) { logs.push_back(l); };
    base::Made made;
    ASSERT_TRUE(pki::Create(d.authorityDir, "host", {}, {}, made).ok());
    newAccount();
  }

  static deadline::Context ctx() { return deadline::Context::WithTimeout(deadline::Context(), 120s); }

  // The account "pebble", registered anew. pebble may hand an order an
  // account's earlier valid authorization even when told never to (about
  // one identifier in a hundred); a new account has none, so a renewal
  // during an outage really has to be validated, and fails.
  void newAccount() {
    base::Error err = pebble->RegisterAccount(d.client, d.accounts, "pebble");
    ASSERT_FALSE(err) << err.Text();
  }

  // An entry ordered from pebble as acme.order keeps it.
  void order(const std::string& name, const std::vector<std::string>& names, const std::string& challenge) {
    auto key = pki::NewServiceKey();
    ASSERT_TRUE(key.ok());
    auto acct = d.accounts.Get("pebble");
    ASSERT_TRUE(acct.ok());
    auto s = solver(d.solvers, "http-01", "");
    ASSERT_TRUE(s.ok());
    auto issued = d.client.Obtain(ctx(), {.Directory = acct->first.Directory,
                                          .AccountKey = acct->second,
                                          .AccountURI = acct->first.URI,
                                          .Names = names,
                                          .Key = *key,
                                          .Solver = *s});
    ASSERT_TRUE(issued.ok()) << issued.error().Text();
    certstore::Meta m{.Purpose = pki::kPurposeServer, .Source = "acme", .Created = base::Time::Now()};
    m.ACME = certstore::ACME{.Account = "pebble",
                             .Provider = "custom",
                             .Directory = pebble->Directory(),
                             .Challenge = challenge,
                             .Names = names};
    base::Made made;
    ASSERT_TRUE(d.store.Add(name, issued->Leaf, issued->Chain, m, *key, made).ok());
  }

  certstore::Entry get(const std::string& name) {
    auto e = d.store.Get(name);
    EXPECT_TRUE(e.ok());
    return e.ok() ? *e : certstore::Entry{};
  }

  ACMERenewal runOne(bool force) {
    auto run = runACMERenewals(ctx(), d, "", force);
    EXPECT_TRUE(run.ok()) << run.error().Text();
    if (!run.ok() || run->rows.size() != 1) return {};
    lastNotices = run->notices;
    return run->rows[0];
  }

  std::string sh(const std::string& script) {
    auto out = peers::Run({"/bin/sh", "-c", script});
    EXPECT_TRUE(out.ok()) << script << ": " << out.error().Text();
    return out.ok() ? *out : "";
  }

  std::vector<pki::Finding> lastNotices;
  static inline testsupport::TempDir* tmp = nullptr;
  static inline std::string webroot;
  static inline peers::Named* named = nullptr;
  static inline peers::WebRoot* web = nullptr;
  static inline peers::Pebble* pebble = nullptr;
};

TEST_F(RenewalAtPebble, FailingNearTheEndFallsBackAndComesBack) {
  order("web", {"www.acme.test"}, "http-01");
  ASSERT_FALSE(syncACMEIndex(d.liveDir, d.store, d.revocationDir));
  const std::string entryDir = d.store.path("web");
  const std::string pubkey = sh("openssl pkey -pubout -in " + entryDir + "/key.pem");

  // Forced: a new certificate from pebble for the same key.
  std::string before = pki::Fingerprint(get("web").Leaf);
  ACMERenewal row = runOne(true);
  EXPECT_EQ(row.Action, "renewed") << row.Error;
  EXPECT_EQ(row.PreviousSHA256, before);
  EXPECT_NE(row.SHA256, before);
  EXPECT_EQ(sh("openssl x509 -pubkey -noout -in " + entryDir + "/cert.pem"), pubkey);

  certstore::Entry e = get("web");
  base::Time end = pki::NotAfter(e.Leaf);
  clock = end.Add(-kDay * 3);
  EXPECT_EQ(runOne(false).Action, "kept");

  // Forced during an outage, three days left: failed, certificate kept.
  web->Stop();
  newAccount();
  row = runOne(true);
  EXPECT_EQ(row.Action, "failed");
  EXPECT_TRUE(row.Error.ends_with("takes its place from " +
                                  base::ReplyTimeSeconds(end.Add(-fallbackWindow(e.Leaf))) +
                                  " if this goes on"))
      << row.Error;
  ASSERT_EQ(lastNotices.size(), 1u);
  EXPECT_EQ(lastNotices[0].ID, "acme-renewal-failed");
  e = get("web");
  EXPECT_EQ(pki::Fingerprint(e.Leaf), row.SHA256);
  EXPECT_EQ(e.Meta.ACME->LastAttempt, clock);
  EXPECT_FALSE(e.Meta.ACME->LastError.empty());

  // One day left, still down: the authority's certificate takes its place.
  clock = end.Add(-kDay);
  row = runOne(false);
  EXPECT_EQ(row.Action, "fallback") << row.Error;
  ASSERT_EQ(lastNotices.size(), 1u);
  EXPECT_EQ(lastNotices[0].ID, "acme-fallback");
  e = get("web");
  EXPECT_EQ(e.Meta.ACME->FallbackSince, clock);
  EXPECT_EQ(pki::Fingerprint(e.Leaf), row.SHA256);
  std::string attime = std::to_string(clock.sec);
  EXPECT_NE(sh("openssl verify -attime " + attime + " -CAfile " + d.authorityDir + "/root.crt -untrusted " +
               entryDir + "/chain.pem " + entryDir + "/cert.pem")
                .find(": OK"),
            std::string::npos);
  EXPECT_EQ(sh("openssl x509 -pubkey -noout -in " + entryDir + "/cert.pem"), pubkey);
  EXPECT_EQ(sh("readlink " + d.liveDir + "/www.acme.test"), entryDir + "\n");

  // Again: still on the fallback, its date kept.
  base::Time since = clock;
  std::string fallbackSHA = row.SHA256;
  clock = clock.Add(1h);
  row = runOne(false);
  EXPECT_EQ(row.Action, "fallback");
  EXPECT_EQ(row.SHA256, fallbackSHA);
  EXPECT_TRUE(row.Error.ends_with("; the installation authority's certificate it holds since " +
                                  base::ReplyTimeSeconds(since) + " is kept"))
      << row.Error;
  EXPECT_EQ(get("web").Meta.ACME->FallbackSince, since);

  // nginx back: pebble's certificate again, the failure forgotten.
  {
    base::Error restarted = web->Restart();
    ASSERT_FALSE(restarted) << restarted.Text();
  }
  row = runOne(false);
  EXPECT_EQ(row.Action, "renewed") << row.Error;
  EXPECT_TRUE(lastNotices.empty());
  e = get("web");
  EXPECT_TRUE(e.Meta.ACME->FallbackSince.IsZero());
  EXPECT_TRUE(e.Meta.ACME->LastAttempt.IsZero());
  EXPECT_EQ(e.Meta.ACME->LastError, "");
  auto root = pebble->RootPEM();
  ASSERT_TRUE(root.ok());
  ASSERT_FALSE(fsutil::WriteFileAtomic(dir.Sub("pebble-root.pem"), *root, 0644));
  sh("openssl verify -CAfile " + dir.Sub("pebble-root.pem") + " -untrusted " + entryDir + "/chain.pem " +
     entryDir + "/cert.pem");
}

// A provider that fails with a long text.
class Failing : public dnsprovider::Provider {
 public:
  base::Error CleanUp(const deadline::Context&, const std::string&, const std::string&) override {
    return {};
  }
  base::Error Present(const deadline::Context&, const std::string&, const std::string&) override {
    return base::Error::New("the provider says: " + std::string(381, 'z'));
  }
};

TEST_F(RenewalAtPebble, LongFailureIsBoundedInMetaOnly) {
  order("dns", {"dns.acme.test"}, "dns-01");
  newAccount();
  ASSERT_FALSE(fsutil::WriteFileAtomic(dir.Sub("token"), "secret-token\n", 0600));
  dnsprovider::Config cf;
  cf.Name = "cf";
  cf.Type = "cloudflare";
  cf.Zones = {kZone};
  cf.CredentialFile = dir.Sub("token");
  cf.PropagationSeconds = 0;
  d.solvers.dns = {cf};
  d.solvers.newDNS = [](const dnsprovider::Config&) -> base::Result<std::shared_ptr<dnsprovider::Provider>> {
    return std::shared_ptr<dnsprovider::Provider>(std::make_shared<Failing>());
  };
  ACMERenewal row = runOne(true);
  EXPECT_EQ(row.Action, "failed");
  std::string failure = row.Error.substr(0, row.Error.find("; the certificate is kept"));
  EXPECT_GE(failure.size(), 400u) << failure;
  certstore::Entry e = get("dns");
  EXPECT_EQ(e.Meta.ACME->LastError, failure.substr(0, 300) + "...");
  ASSERT_EQ(lastNotices.size(), 1u);
  EXPECT_NE(lastNotices[0].Message.find(failure), std::string::npos);
}

TEST_F(RenewalAtPebble, BusyAuthorityMeansNoFallback) {
  order("web", {"www.acme.test"}, "http-01");
  clock = pki::NotAfter(get("web").Leaf).Add(-kDay);
  web->Stop();
  newAccount();
  auto held = pki::Lock(d.authorityDir, 0ms);
  ASSERT_TRUE(held.ok());
  // A deadline shorter than the lock's minute: the lock's wait ends with it.
  auto run = runACMERenewals(deadline::Context::WithTimeout(deadline::Context(), 8s), d, "", false);
  ASSERT_TRUE(run.ok()) << run.error().Text();
  ASSERT_EQ(run->rows.size(), 1u);
  EXPECT_EQ(run->rows[0].Action, "failed");
  EXPECT_NE(run->rows[0].Error.find("; no fallback: the certificate authority is busy"), std::string::npos)
      << run->rows[0].Error;
  EXPECT_TRUE(run->rows[0].Error.ends_with("; the certificate it has is kept"));
  EXPECT_TRUE(get("web").Meta.ACME->FallbackSince.IsZero());
}

// nginx serves web's certificate; each service command is noted and
// succeeds.
class NginxServesWeb final : public certstore::Usage, public certreload::Runner {
 public:
  mutable std::vector<std::string> calls;
  base::Result<std::vector<std::string>> UsedBy(const std::string& dir) const override {
    if (dir.ends_with("/web")) return std::vector<std::string>{"/usr/local/etc/nginx/site.conf"};
    return std::vector<std::string>{};
  }
  base::Result<svcrun::Result> Run(std::string_view service, std::string_view verb) const override {
    calls.push_back(std::string(service) + " " + std::string(verb));
    return svcrun::Result{};
  }
};

TEST_F(RenewalAtPebble, NothingDueChangesNothing) {
  order("web", {"www.acme.test"}, "http-01");
  auto nginx = std::make_shared<NginxServesWeb>();
  d.usage = nginx;
  d.runner = nginx.get();
  auto run = runACMERenewals(ctx(), d, "", false);
  ASSERT_TRUE(run.ok());
  ASSERT_EQ(run->rows.size(), 1u);
  EXPECT_EQ(run->rows[0].Action, "kept");
  EXPECT_TRUE(nginx->calls.empty()) << nginx->calls.front();
  EXPECT_FALSE(fsutil::Exists(d.liveDir));

  // The one that changed is reloaded where it is used, and the index is
  // written.
  run = runACMERenewals(ctx(), d, "web", true);
  ASSERT_TRUE(run.ok());
  ASSERT_EQ(run->reloads.size(), 1u);
  EXPECT_EQ(run->reloads[0].Service, "nginx");
  EXPECT_EQ(run->reloads[0].Result, certreload::kReloaded);
  EXPECT_EQ(run->reloads[0].Entries, std::vector<std::string>{"web"});
  EXPECT_NE(std::find(nginx->calls.begin(), nginx->calls.end(), "nginx onereload"), nginx->calls.end());
  EXPECT_TRUE(fsutil::Exists(d.liveDir + "/www.acme.test"));
}

// cert.revoke records under the authority lock, not the ACME lock: a
// revocation recorded while the provider is asked is found under the
// authority lock, and the certificate the provider issued meanwhile is not
// kept.
TEST_F(RenewalAtPebble, ARevocationRecordedWhileAskingKeepsWhatItHad) {
  order("web", {"www.acme.test"}, "http-01");
  d.revocationDir = dir.Sub("pki/revocation");
  const certstore::Entry before = get("web");
  bool recorded = false;
  d.logf = [&](const std::string&) {
    if (recorded) return;
    recorded = true;
    testing::recordRevoked(d.revocationDir, before, testing::RevokedBy::kSerial);
  };
  ACMERenewal row = runOne(true);
  ASSERT_TRUE(recorded);
  EXPECT_EQ(row.Action, "failed");
  EXPECT_TRUE(row.Error.starts_with(
      "keeping the renewed certificate: it was revoked meanwhile: the revocation record holds its serial " +
      revocation::SerialOf(before.Leaf)))
      << row.Error;
  const certstore::Entry after = get("web");
  EXPECT_EQ(pki::Fingerprint(after.Leaf), pki::Fingerprint(before.Leaf));
  EXPECT_EQ(after.Meta.Revoked, base::Time::FromUnix(1700000000)) << "the settle under the lock marks it";
}

// The provider, as the client reaches it, answers no request: a test sees
// whether an entry was sent to it. The installation authority is there, so
// an entry near its end that the provider fails falls back.
class Unreached : public ::testing::Test {
 protected:
  testsupport::TempDir dir;
  std::shared_ptr<testing::Unreachable> provider = std::make_shared<testing::Unreachable>();
  renewDeps d;
  certstore::Entry web;

  void SetUp() override {
    d.store = certstore::Store{dir.Sub("pki/certificates")};
    d.acmeDir = dir.Sub("pki/acme");
    d.accounts = acmecert::Accounts{dir.Sub("pki/acme/accounts")};
    d.liveDir = dir.Sub("pki/acme-live");
    d.authorityDir = dir.Sub("pki/authority");
    d.revocationDir = dir.Sub("pki/revocation");
    d.client = acmecert::Client{provider};
    d.solvers = solverDeps{.webroot = dir.Sub("www")};
    base::Made made;
    ASSERT_TRUE(pki::Create(d.authorityDir, "host", {}, {}, made).ok());
    testing::fileAccount(d.accounts, "pebble");
    // Three days of life, half a day left: due, and inside its window.
    web = testing::addEntry(d.store, {.name = "web", .names = {"www.example"}, .lifetime = kDay * 3});
    const base::Time clock = pki::NotAfter(web.Leaf).Add(-12h);
    d.now = [clock] { return clock; };
  }
};

struct RevokedCase {
  std::string name;
  std::optional<testing::RevokedBy> before;     // recorded before the run
  std::optional<testing::RevokedBy> meanwhile;  // recorded while the provider is asked
  bool asked = false;
  std::string action;
  std::string reason;
  std::string error = "";  // what the row's error holds
  friend void PrintTo(const RevokedCase& c, std::ostream* os) { *os << c.name; }
};

class RevokedRun : public Unreached, public ::testing::WithParamInterface<RevokedCase> {};

// The record, not the mark, says what is revoked: an entry whose
// certificate's serial or key it holds is never sent to the provider nor
// to the fallback, asked or not, and one revoked while the provider was
// asked gets no fallback.
TEST_P(RevokedRun, TheRecordIsTheTruth) {
  const RevokedCase& c = GetParam();
  if (c.before) testing::recordRevoked(d.revocationDir, web, *c.before);
  if (c.meanwhile) provider->onAsk = [&] { testing::recordRevoked(d.revocationDir, web, *c.meanwhile); };
  auto run = runACMERenewals(deadline::Context::WithTimeout(deadline::Context(), 60s), d, "", c.asked);
  ASSERT_TRUE(run.ok()) << run.error().Text();
  ASSERT_EQ(run->rows.size(), 1u);
  const ACMERenewal& row = run->rows[0];
  EXPECT_EQ(row.Action, c.action) << row.Error;
  EXPECT_EQ(row.Reason, c.reason);
  EXPECT_NE(row.Error.find(c.error), std::string::npos) << row.Error;
  EXPECT_EQ(provider->Sent().empty(), c.before.has_value());

  const certstore::Entry after = d.store.Get("web").value();
  if (c.action == "fallback") {
    EXPECT_EQ(pki::Fingerprint(after.Leaf), row.SHA256);
    EXPECT_NE(row.SHA256, pki::Fingerprint(web.Leaf));
    return;
  }
  EXPECT_EQ(pki::Fingerprint(after.Leaf), pki::Fingerprint(web.Leaf)) << "its key was certified again";
  EXPECT_FALSE(fsutil::Exists(d.liveDir));
  if (c.meanwhile) {
    EXPECT_EQ(after.Meta.Revoked, base::Time::FromUnix(1700000000));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, RevokedRun,
    ::testing::Values(
        RevokedCase{"NotRevokedFallsBack", std::nullopt, std::nullopt, false, "fallback",
                    "a third of its life or less is left"},
        RevokedCase{"BySerial", testing::RevokedBy::kSerial, std::nullopt, false, "kept", "revoked"},
        RevokedCase{"BySerialAsked", testing::RevokedBy::kSerial, std::nullopt, true, "kept", "revoked"},
        RevokedCase{"ByKey", testing::RevokedBy::kKey, std::nullopt, false, "kept", "revoked"},
        RevokedCase{"ByKeyAsked", testing::RevokedBy::kKey, std::nullopt, true, "kept", "revoked"},
        RevokedCase{"BySerialWhileAsked", std::nullopt, testing::RevokedBy::kSerial, false, "failed",
                    "a third of its life or less is left",
                    "; no fallback: it was revoked meanwhile: the revocation record holds its serial "},
        RevokedCase{"ByKeyWhileAsked", std::nullopt, testing::RevokedBy::kKey, true, "failed", "asked for",
                    "; no fallback: it was revoked meanwhile: the revocation record holds serial F0F0"}),
    [](const auto& info) { return info.param.name; });

// A record that cannot be read might hold any entry revoked: the run
// renews none, and says why.
TEST_F(Unreached, AnUnreadableRecordLetsNoRenewalThrough) {
  ASSERT_FALSE(fsutil::MkdirAll(d.revocationDir, 0700));
  ASSERT_FALSE(fsutil::WriteFileAtomic(fsutil::Join(d.revocationDir, "state.json"), "not json", 0600));
  auto run = runACMERenewals(deadline::Context::WithTimeout(deadline::Context(), 60s), d, "", true);
  ASSERT_FALSE(run.ok());
  EXPECT_TRUE(run.error().Text().starts_with("the revocation record: "));
  EXPECT_TRUE(run.error().Text().ends_with(
      "; no ACME certificate is renewed while it cannot be read, as none could be known not to be revoked"))
      << run.error().Text();
  EXPECT_TRUE(provider->Sent().empty());
  EXPECT_EQ(pki::Fingerprint(d.store.Get("web").value().Leaf), pki::Fingerprint(web.Leaf));
}

}  // namespace
}  // namespace acmerenewal
