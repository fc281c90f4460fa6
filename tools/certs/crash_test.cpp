// Every change the certificate tools make to the authority and the store
// survives a crash at any step: each operation is killed at each of its
// file-system changes in turn, and the next start settles what it left (see
// CrashBench::Check for what must hold).
#include "tools/certs/testing/crash.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <gtest/gtest.h>

#include "acme/client/testing/peers.h"
#include "acme/renewal/index.h"
#include "acme/renewal/solver.h"
#include "acme/renewal/wiring.h"
#include "internal/fsutil/files.h"
#include "pki/checks.h"
#include "pki/material.h"
#include "tools/certcore/acme_engine.h"
#include "tools/core/typed.h"

namespace tools::certs {
namespace {

using testing::argsText;
using testing::CrashBench;
using testing::str;

// An operation swept from the populated start.
struct Sweep {
  std::string name;
  std::string tool;
  boost::json::object args;
  // The entry the operation removes, if any.
  std::string removes = {};
};

class Crashes : public ::testing::TestWithParam<Sweep> {};

TEST_P(Crashes, EveryStepIsSettledByTheNextStart) {
  CrashBench b;
  b.Populate();
  if (HasFatalFailure()) return;
  b.Save();
  if (!GetParam().removes.empty()) b.MayGo(GetParam().removes);
  const int points = b.Sweep(b.Tool(GetParam().tool, argsText(GetParam().args)));
  // Every operation changes several files; a sweep that visits none has
  // lost its way.
  EXPECT_GT(points, 2);
}

INSTANTIATE_TEST_SUITE_P(
    Tools, Crashes,
    ::testing::Values(
        Sweep{"Rollover", "cert.authority_rollover", {{"confirm", true}}},
        Sweep{"Issue",
              "cert.issue",
              {{"name", "fresh"},
               {"purpose", "server"},
               {"names", boost::json::array{"fresh.box"}},
               {"confirm", true}}},
        Sweep{"RenewForced", "cert.renew", {{"name", "app"}, {"force", true}, {"confirm", true}}},
        Sweep{"RenewService", "cert.renew", {{"name", "quorvane-web"}, {"force", true}, {"confirm", true}}},
        Sweep{"Revoke", "cert.revoke", {{"name", "app"}, {"reason", "keyCompromise"}, {"confirm", true}}},
        Sweep{"Delete", "cert.delete", {{"name", "shop"}, {"confirm", "shop"}}, "shop"}),
    [](const auto& info) { return info.param.name; });

// The restarts an appliance makes: after a reboot the agent often has the
// process id it had before, or another program has it. A renewal and a
// rollover killed at each step are settled by one start all the same, and
// can be made again.
struct RestartSweep {
  std::string name;
  std::string tool;
  boost::json::object args;
  testsupport::Restart how;
  friend void PrintTo(const RestartSweep& s, std::ostream* os) { *os << s.name; }
};

class RestartCrashes : public ::testing::TestWithParam<RestartSweep> {};

TEST_P(RestartCrashes, OneStartSettlesEveryStep) {
  CrashBench b;
  b.Populate();
  if (HasFatalFailure()) return;
  b.Save();
  auto points = b.SweepRestarted(b.Tool(GetParam().tool, argsText(GetParam().args)), GetParam().how);
  if (!points.ok() && points.error().Is(testsupport::ErrNoPidSpaces)) GTEST_SKIP() << points.error().Text();
  ASSERT_TRUE(points.ok()) << points.error().Text();
  EXPECT_GT(*points, 2);
}

INSTANTIATE_TEST_SUITE_P(Tools, RestartCrashes,
                         ::testing::Values(RestartSweep{"RenewSameId",
                                                        "cert.renew",
                                                        {{"name", "app"}, {"force", true}, {"confirm", true}},
                                                        testsupport::Restart::kSameId},
                                           RestartSweep{"RenewIdTaken",
                                                        "cert.renew",
                                                        {{"name", "app"}, {"force", true}, {"confirm", true}},
                                                        testsupport::Restart::kIdTaken},
                                           RestartSweep{"RolloverSameId",
                                                        "cert.authority_rollover",
                                                        {{"confirm", true}},
                                                        testsupport::Restart::kSameId},
                                           RestartSweep{"RolloverIdTaken",
                                                        "cert.authority_rollover",
                                                        {{"confirm", true}},
                                                        testsupport::Restart::kIdTaken}),
                         [](const auto& info) { return info.param.name; });

TEST(CrashesFromNothing, AuthorityEnsure) {
  CrashBench b;
  b.Save();
  EXPECT_GT(b.Sweep(b.Tool("cert.authority_ensure", "{}")), 10);
}

TEST(CrashesFromNothing, Import) {
  CrashBench b;
  b.Populate();
  if (HasFatalFailure()) return;
  b.Save();
  const std::string args = argsText({{"name", "ext2"}, {"purpose", "server"}, {"pem", b.f.bundle()}});
  EXPECT_GT(b.Sweep(b.Tool("cert.import", args)), 2);
}

// The daily job renews the service certificates and reloads the services
// that use them, nginx after a configuration test that passes or fails: a
// crash at any step leaves, after the next start, every entry listed, and
// after the next daily job every reload owed done or its previous
// certificate back.
class DailyCrashes : public ::testing::TestWithParam<bool> {};

TEST_P(DailyCrashes, EveryReloadOwedIsDoneOrPutBack) {
  CrashBench b;
  b.Populate();
  if (HasFatalFailure()) return;
  b.Serve(GetParam());
  if (HasFatalFailure()) return;
  b.Save();
  EXPECT_GT(b.Sweep(b.Daily()), 10);
}

INSTANTIATE_TEST_SUITE_P(Daily, DailyCrashes, ::testing::Bool(), [](const auto& info) {
  return info.param ? "ConfigtestFails" : "ConfigtestPasses";
});

// The step of acme.order that keeps what the provider issued: the entry,
// then the index the admin site reads.
TEST(CrashesACME, OrderKeep) {
  CrashBench b;
  b.Populate();
  if (HasFatalFailure()) return;
  b.Save();
  testsupport::Cert leaf = testsupport::Issue({.subject = {{"CN", "new.example"}},
                                               .serial = 41,
                                               .sans = {"DNS:new.example", "DNS:www.shop.example"},
                                               .eku = "serverAuth"},
                                              &b.f.inter);
  auto key = pki::ParseKeyPEM(leaf.KeyPEM());
  auto cert = pki::ParseCertsPEM(leaf.PEM());
  auto inter = pki::ParseCertsPEM(b.f.inter.PEM());
  ASSERT_TRUE(key.ok() && cert.ok() && inter.ok());
  certstore::Meta meta{.Purpose = pki::kPurposeServer, .Source = "acme", .Created = base::Time::Now()};
  meta.ACME = certstore::ACME{.Account = "pebble",
                              .Provider = "test",
                              .Directory = "https://acme.test/dir",
                              .Challenge = "http-01",
                              .Names = {"new.example", "www.shop.example"}};
  const int points = b.Sweep([&]() -> base::Error {
    base::Made made;
    auto kept = b.f.cd.store.Add("neworder", cert->front(), *inter, meta, *key, made);
    if (!kept.ok()) return kept.error();
    return acmerenewal::syncACMEIndex(b.liveDir(), b.f.cd.store, b.f.cd.revocationDir);
  });
  EXPECT_GT(points, 5);
}

// An ACME renewal, cert.renew of an entry ordered from pebble that nginx
// serves, killed at each of its steps: around the replacement of the
// certificate (its reload owed recorded first) and the reload of nginx (the
// record dropped after it). After the next start and the daily job, nginx
// serves the certificate the store holds. The same when the provider fails
// a day before the end and the installation authority's certificate takes
// the place of pebble's.
struct ACMESweep {
  std::string name;
  bool fallback;
};

class ACMECrashes : public ::testing::TestWithParam<ACMESweep> {};

TEST_P(ACMECrashes, ARenewalKilledAtAnyStepIsReloadedByTheNextDailyJob) {
  testsupport::TempDir pebbleDir;
  // Six-day certificates. Every challenge is taken as answered, and the
  // renewal reuses what the order proved, so every run of the sweep takes
  // the same steps here.
  auto pebble = acmecert::testing::Pebble::Start(pebbleDir.path(), {.httpPort = acmecert::testing::FreePort(),
                                                                    .dnsPort = acmecert::testing::FreePort(),
                                                                    .authzReuse = 100,
                                                                    .validitySeconds = 518400,
                                                                    .env = {"PEBBLE_VA_ALWAYS_VALID=1"}});
  ASSERT_TRUE(pebble.ok()) << pebble.error().Text();
  CrashBench b;
  b.f.cd.acme = acmerenewal::acmeAdapters("");
  b.Populate();
  if (HasFatalFailure()) return;
  certcore::certDeps& cd = b.f.cd;
  cd.acme.client = acmecert::Client{acmecert::NewHTTP((*pebble)->caFile())};
  ASSERT_FALSE(fsutil::MkdirAll(cd.acme.webroot, 0755));
  auto root = (*pebble)->RootPEM();
  ASSERT_TRUE(root.ok()) << root.error().Text();
  auto roots = pki::ParseCertsPEM(*root);
  ASSERT_TRUE(roots.ok());
  b.acmeRoots = *roots;

  // web-acme, kept as acme.order keeps what pebble issued.
  ASSERT_FALSE((*pebble)->RegisterAccount(cd.acme.client, cd.acme.accounts, "pebble"));
  auto account = cd.acme.accounts.Get("pebble");
  ASSERT_TRUE(account.ok()) << account.error().Text();
  auto key = pki::NewServiceKey();
  auto answer = acmerenewal::solver(certcore::solverDepsOf(cd), "http-01", "");
  ASSERT_TRUE(key.ok() && answer.ok());
  const std::vector<std::string> names = {"web-acme.test"};
  auto issued =
      cd.acme.client.Obtain(deadline::Context::WithTimeout(deadline::Context(), std::chrono::minutes(1)),
                            {.Directory = account->first.Directory,
                             .AccountKey = account->second,
                             .AccountURI = account->first.URI,
                             .Names = names,
                             .Key = *key,
                             .Solver = *answer});
  ASSERT_TRUE(issued.ok()) << issued.error().Text();
  certstore::Meta meta{.Purpose = pki::kPurposeServer, .Source = "acme", .Created = base::Time::Now()};
  // The fallback's provider fails: its account is not on this machine.
  meta.ACME = certstore::ACME{.Account = GetParam().fallback ? "gone" : "pebble",
                              .Provider = "custom",
                              .Directory = (*pebble)->Directory(),
                              .Challenge = "http-01",
                              .Names = names};
  base::Made made;
  ASSERT_TRUE(cd.store.Add("web-acme", issued->Leaf, issued->Chain, meta, *key, made).ok());
  ASSERT_FALSE(acmerenewal::syncACMEIndex(b.liveDir(), cd.store, cd.revocationDir));
  if (GetParam().fallback) b.f.clock = pki::NotAfter(issued->Leaf).Add(-std::chrono::hours(24));
  b.Serve(false);
  if (HasFatalFailure()) return;
  b.ServeAlso("web-acme");
  if (HasFatalFailure()) return;
  // The host keeps its name: the daily job renews no service certificate,
  // so it reloads nginx only for a reload the renewal left owed.
  b.f.hostname = "box";
  b.Save();

  // The tools as the agent holds them, with the stand-in service(8).
  deps d = b.f.d;
  d.runner = b.Services();
  mcp::Registry reg;
  ASSERT_FALSE(registerAll(reg, Rows(d, cd)));
  const std::string args = argsText({{"name", "web-acme"}, {"force", true}, {"confirm", true}});
  const std::string action = GetParam().fallback ? "fallback" : "renewed";
  const int points = b.Sweep([&]() -> base::Error {
    auto r = reg.CallContext(mcp::Context{}, "cert.renew", args);
    if (!r) return r.error();
    auto text = r->Encode();
    if (!text) return text.error();
    // Renewed or fallen back, reloaded, and nothing failed after it.
    auto reply = boost::json::parse(*text);
    const auto& row = reply.at("acme").at(0);
    if (str(row.at("action")) != action) return base::Error::New("web-acme: " + boost::json::serialize(row));
    for (const auto& w : reply.at("warnings").as_array()) {
      if (w.at("id") != "acme-account" && w.at("id") != "acme-fallback")
        return base::Error::New("warned: " + boost::json::serialize(w));
    }
    return {};
  });
  // The record of the reload owed, the replacement, the record dropped.
  EXPECT_GT(points, 10);
}

INSTANTIATE_TEST_SUITE_P(ACME, ACMECrashes,
                         ::testing::Values(ACMESweep{"Renewal", false}, ACMESweep{"Fallback", true}),
                         [](const auto& info) { return info.param.name; });

// The index sync after the ACME entries changed underneath it: one entry
// gone, another taking over a name and bringing a new one.
TEST(CrashesACME, IndexSync) {
  CrashBench b;
  b.Populate();
  if (HasFatalFailure()) return;
  b.AddACME("shop2", {"www.shop.example", "more.example", "other.example"});
  base::Made made;
  ASSERT_FALSE(b.f.cd.store.Delete("shop", made));
  b.Save();
  const int points =
      b.Sweep([&] { return acmerenewal::syncACMEIndex(b.liveDir(), b.f.cd.store, b.f.cd.revocationDir); });
  EXPECT_GT(points, 3);
}

}  // namespace
}  // namespace tools::certs
