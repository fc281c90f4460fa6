// The renewal engine over a fake root: which services it reloads, what it
// puts back when one fails, what it leaves to the operator, and that a dry
// run neither waits nor writes. Services answer through a runner the test
// scripts; one test drives a real nginx.
#include "tools/certs/renewal.h"

#include <chrono>
#include <set>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "internal/fsutil/files.h"
#include "internal/fsutil/write.h"
#include "pki/checks.h"
#include "pki/lock.h"
#include "testsupport/nginx.h"
#include "tools/certs/testing/table.h"

namespace tools::certs {
namespace {

using testing::Fixture;

// Every command succeeds unless named in failing ("service verb").
class FakeRunner : public certreload::Runner {
 public:
  std::set<std::string> failing;
  mutable std::vector<std::string> calls;

  base::Result<svcrun::Result> Run(std::string_view service, std::string_view verb) const override {
    std::string call = std::string(service) + " " + std::string(verb);
    calls.push_back(call);
    svcrun::Result r;
    if (failing.count(call) != 0) {
      r.ExitCode = 1;
      r.Output = "refused by the test";
    }
    return r;
  }
};

std::vector<std::string> rows(const std::vector<certreload::Outcome>& os) {
  std::vector<std::string> out;
  for (const auto& o : os) out.push_back(o.Service + ":" + o.Result);
  return out;
}

class Engine : public ::testing::Test {
 protected:
  std::pair<renewal, base::Error> run(bool fromTool, bool dry = false) {
    return runRenewal(f.cd, ensureConfigOf(f.cd, base::Time::Now()), runner, fromTool, dry);
  }
  void ensured() {
    auto [r, err] = run(true);
    ASSERT_FALSE(err) << err.Text();
  }
  std::string file(const std::string& entry, const std::string& name = "cert.pem") const {
    auto b = fsutil::ReadFile(f.cd.store.path(entry) + "/" + name);
    return b ? *b : "<" + b.error().Text() + ">";
  }
  // nginx names the web certificate, the relay and the host agent the
  // agents' one.
  void configure() {
    f.root.File("/usr/local/etc/nginx/site.conf",
                "ssl_certificate " + f.cd.store.path("quorvane-web") + "/fullchain.pem;\n");
    for (const char* agent : {"relay", "host"}) {
      f.root.File(std::string("/usr/local/etc/quorvane/") + agent + "/config.json",
                  R"({"tls_cert": ")" + f.cd.store.path("quorvane-agents") + "/fullchain.pem\"}\n");
    }
  }
  void renameHost() {
    f.cd.hostname = [] { return std::string("box2"); };
  }

  Fixture f;
  FakeRunner runner;
};

TEST_F(Engine, CurrentCertificatesChangeAndReloadNothing) {
  ensured();
  configure();
  // Read only if the engine scanned configurations, which it must not.
  f.root.Dir("/usr/local/etc/nginx/broken.conf");
  auto [r, err] = run(false);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(r.services.size(), 2u);
  for (const auto& s : r.services) EXPECT_EQ(s.Action, "kept") << s.Entry;
  EXPECT_TRUE(r.reloads.empty());
  EXPECT_TRUE(runner.calls.empty());
  EXPECT_EQ(r.journalFields(), "renewed= reloads= ");
}

struct ReloadCase {
  std::string name;
  bool fromTool = true;
  std::set<std::string> failing = {};
  std::function<void(Fixture&)> extra = nullptr;
  std::vector<std::string> want = {};  // service:outcome, in order
  std::set<std::string> putBack = {};  // entries whose old certificate is back
  std::string askedAgain = {};         // a service asked again after a put-back
};

class Reloads : public Engine, public ::testing::WithParamInterface<ReloadCase> {};

TEST_P(Reloads, AfterTheHostNameChanged) {
  const ReloadCase& c = GetParam();
  ensured();
  configure();
  if (c.extra) c.extra(f);
  const std::string web = file("quorvane-web"), agents = file("quorvane-agents");
  runner.failing = c.failing;
  renameHost();

  auto [r, err] = run(c.fromTool);
  ASSERT_FALSE(err) << err.Text();
  std::vector<std::string> want;
  for (const auto& w : c.want) want.push_back(w.starts_with("/") ? f.root.path() + w : w);
  EXPECT_EQ(rows(r.reloads), want);
  EXPECT_EQ(file("quorvane-web") == web, c.putBack.count("quorvane-web") == 1);
  EXPECT_EQ(file("quorvane-agents") == agents, c.putBack.count("quorvane-agents") == 1);
  for (const auto& o : r.reloads) {
    if (o.Result == certreload::kFailedKeptOld) {
      EXPECT_NE(o.Detail.find("; the old certificate is back in place"), std::string::npos) << o.Detail;
    }
    if (o.Service == c.askedAgain) {
      EXPECT_NE(o.Detail.find("asked again after another service's failure put a certificate back"),
                std::string::npos)
          << o.Detail;
    }
  }
  // The journal names what keeps its new certificate; a row put back says
  // so, holding its previous certificate again.
  std::vector<std::string> kept;
  for (const char* entry : {"quorvane-web", "quorvane-agents"}) {
    if (c.putBack.count(entry) == 0) kept.push_back(entry);
  }
  EXPECT_TRUE(
      r.journalFields().starts_with("renewed=" + fmt::format("{}", fmt::join(kept, ",")) + " reloads="))
      << r.journalFields();
  for (const auto& s : r.services) {
    EXPECT_EQ(s.Action == "put-back", c.putBack.count(s.Entry) == 1) << s.Entry << ": " << s.Action;
    if (s.Action == "put-back") EXPECT_EQ(s.SHA256, s.PreviousSHA256) << s.Entry;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Engine, Reloads,
    ::testing::Values(
        ReloadCase{.name = "FromAToolTheAgentIsLeftToTheOperator",
                   .fromTool = true,
                   .want = {"nginx:reloaded", "quorvane_host:left-to-operator", "quorvane_relay:reloaded"}},
        ReloadCase{.name = "TheDailyJobRestartsTheAgent",
                   .fromTool = false,
                   .want = {"nginx:reloaded", "quorvane_host:reloaded", "quorvane_relay:reloaded"}},
        ReloadCase{
            .name = "AStoppedServiceReadsItWhenItStarts",
            .fromTool = true,
            .failing = {"nginx onestatus"},
            .want = {"nginx:not-running", "quorvane_host:left-to-operator", "quorvane_relay:reloaded"}},
        ReloadCase{
            .name = "AFailedConfigurationTestPutsTheOldCertificateBack",
            .fromTool = true,
            .failing = {"nginx oneconfigtest"},
            .want = {"nginx:failed-kept-old", "quorvane_host:left-to-operator", "quorvane_relay:reloaded"},
            .putBack = {"quorvane-web"}},
        ReloadCase{.name = "AServiceSharingAPutBackEntryIsAskedAgain",
                   .fromTool = false,
                   .failing = {"quorvane_relay onerestart"},
                   .want = {"nginx:reloaded", "quorvane_host:reloaded", "quorvane_relay:failed-kept-old"},
                   .putBack = {"quorvane-agents"},
                   .askedAgain = "quorvane_host"},
        ReloadCase{.name = "AnUnknownConfigurationIsLeftToTheOperatorFirst",
                   .fromTool = true,
                   .extra =
                       [](Fixture& f) {
                         f.root.File("/usr/local/etc/quorvane/Odd/config.json",
                                     f.cd.store.path("quorvane-web") + "/key.pem\n");
                       },
                   .want = {"/usr/local/etc/quorvane/Odd/config.json:left-to-operator", "nginx:reloaded",
                            "quorvane_host:left-to-operator", "quorvane_relay:reloaded"}},
        ReloadCase{.name = "AnUnreadableConfigurationTouchesNoService",
                   .fromTool = true,
                   .extra = [](Fixture& f) { f.root.Dir("/usr/local/etc/nginx/broken.conf"); },
                   .want = {"?:left-to-operator"}}),
    [](const auto& info) { return info.param.name; });

TEST_F(Engine, AFirstCertificateHasNothingToPutBack) {
  f.root.File("/usr/local/etc/nginx/site.conf",
              "ssl_certificate " + f.cd.store.path("quorvane-web") + "/fullchain.pem;\n");
  runner.failing = {"nginx oneconfigtest"};
  auto [r, err] = run(true);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(rows(r.reloads), std::vector<std::string>{"nginx:failed-kept-old"});
  EXPECT_TRUE(r.reloads[0].Detail.ends_with(
      "; putting the old certificate back failed too: quorvane-web had no previous certificate"))
      << r.reloads[0].Detail;
}

// An entry whose copy cannot be taken is not changed (nothing could put it
// back): it is left out and named, and the others are renewed all the same.
TEST_F(Engine, ACopyThatCannotBeTakenLeavesThatEntryOut) {
  ensured();
  const std::string web = file("quorvane-web");
  const std::string agents = file("quorvane-agents");
  ASSERT_EQ(::unlink((f.cd.store.path("quorvane-web") + "/fullchain.pem").c_str()), 0);
  renameHost();
  auto [r, err] = run(true);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(r.made.Warnings.size(), 1u);
  EXPECT_EQ(r.made.Warnings[0].ID, kLeftOut);
  EXPECT_TRUE(r.made.Warnings[0].Text().starts_with("keeping a copy of quorvane-web before renewing it: "))
      << r.made.Warnings[0].Text();
  EXPECT_EQ(file("quorvane-web"), web);
  EXPECT_NE(file("quorvane-agents"), agents);
  std::vector<std::string> actions;
  for (const auto& s : r.services) actions.push_back(s.Entry + ":" + s.Action);
  EXPECT_EQ(actions, (std::vector<std::string>{"quorvane-web:kept", "quorvane-agents:renewed"}));
}

TEST_F(Engine, ADryRunNeitherWaitsForTheLockNorWrites) {
  ensured();
  configure();
  const std::string web = file("quorvane-web");
  auto held = pki::Lock(f.cd.authorityDir, std::chrono::milliseconds(0));
  ASSERT_TRUE(held.ok()) << held.error().Text();
  renameHost();

  auto [dry, dryErr] = run(true, true);
  ASSERT_FALSE(dryErr) << dryErr.Text();
  EXPECT_EQ(rows(dry.reloads),
            (std::vector<std::string>{"nginx:would-reload", "quorvane_host:left-to-operator",
                                      "quorvane_relay:would-reload"}));
  EXPECT_EQ(runner.calls, (std::vector<std::string>{"nginx onestatus", "quorvane_relay onestatus"}));
  ASSERT_EQ(dry.services.size(), 2u);
  EXPECT_EQ(dry.services[0].Action, "renewed");
  EXPECT_EQ(dry.services[0].PreviousSHA256, pki::Fingerprint(f.cd.store.Get("quorvane-web")->Leaf));
  EXPECT_TRUE(dry.services[0].SHA256.empty());
  EXPECT_TRUE(dry.report.Services.empty());
  EXPECT_EQ(file("quorvane-web"), web);

  f.cd.authorityLockWait = std::chrono::milliseconds(200);
  auto [real, err] = run(true);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with("the certificate authority is busy with another change (lock "))
      << err.Text();
  EXPECT_EQ(file("quorvane-web"), web);
}

// A crash between the replacement of a certificate and the reload of its
// services leaves the reload owed in the store's journal, with the previous
// files; the next run finishes it first, as the interrupted run would have:
// tested and reloaded, or the previous certificate put back.
struct OwedCase {
  std::string name;
  std::set<std::string> failing = {};
  std::string want;
  bool putBack = false;
};

class Owed : public Engine, public ::testing::WithParamInterface<OwedCase> {};

TEST_P(Owed, TheNextRunFinishesTheReloadACrashLeftOwed) {
  ensured();
  configure();
  const std::string web = file("quorvane-web");
  // The interrupted run: the previous files kept, the certificate
  // replaced, and then the crash, before any service was asked.
  auto snap = f.cd.store.Snapshot("quorvane-web");
  ASSERT_TRUE(snap.ok());
  base::Made made;
  ASSERT_FALSE(f.cd.store.OweReload(*snap, made));
  installca::Config c = ensureConfigOf(f.cd, base::Time::Now());
  c.Name = "quorvane-web";
  c.Force = true;
  auto [report, ensureErr] = installca::Ensure(c);
  ASSERT_FALSE(ensureErr) << ensureErr.Text();
  const std::string renewed = file("quorvane-web");
  ASSERT_NE(renewed, web);

  runner.failing = GetParam().failing;
  auto [r, err] = run(false);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(rows(r.reloads), std::vector<std::string>{GetParam().want});
  EXPECT_TRUE(r.reloads[0].Detail.ends_with("; an interrupted run owed this reload")) << r.reloads[0].Detail;
  EXPECT_NE(std::find(runner.calls.begin(), runner.calls.end(), "nginx oneconfigtest"), runner.calls.end());
  EXPECT_EQ(file("quorvane-web"), GetParam().putBack ? web : renewed);
  // Every service certificate was current: only the owed reload ran.
  for (const auto& s : r.services) EXPECT_EQ(s.Action, "kept") << s.Entry;
  auto owed = f.cd.store.OwedReloads();
  ASSERT_TRUE(owed.ok());
  EXPECT_TRUE(owed->empty());

  // Finished once: the next run owes nothing.
  runner.calls.clear();
  auto [again, err2] = run(false);
  ASSERT_FALSE(err2) << err2.Text();
  EXPECT_TRUE(again.reloads.empty());
  EXPECT_TRUE(runner.calls.empty());
}

INSTANTIATE_TEST_SUITE_P(Engine, Owed,
                         ::testing::Values(OwedCase{.name = "ConfigtestPasses", .want = "nginx:reloaded"},
                                           OwedCase{.name = "ConfigtestFails",
                                                    .failing = {"nginx oneconfigtest"},
                                                    .want = "nginx:failed-kept-old",
                                                    .putBack = true}),
                         [](const auto& info) { return info.param.name; });

// A reload no service could be asked for (a configuration unreadable)
// stays owed, and the first run that can read them again gives it.
TEST_F(Engine, AReloadThatCouldNotBePlannedStaysOwed) {
  ensured();
  configure();
  const std::string broken = f.root.Dir("/usr/local/etc/nginx/broken.conf");
  renameHost();
  auto [r, err] = run(false);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(rows(r.reloads), std::vector<std::string>{"?:left-to-operator"});
  EXPECT_TRUE(runner.calls.empty());
  auto owed = f.cd.store.OwedReloads();
  ASSERT_TRUE(owed.ok());
  EXPECT_EQ(owed->size(), 2u);

  ASSERT_EQ(::rmdir(broken.c_str()), 0);
  auto [again, err2] = run(false);
  ASSERT_FALSE(err2) << err2.Text();
  EXPECT_EQ(rows(again.reloads), (std::vector<std::string>{"nginx:reloaded", "quorvane_host:reloaded",
                                                           "quorvane_relay:reloaded"}));
  for (const auto& o : again.reloads) {
    EXPECT_TRUE(o.Detail.ends_with("; an interrupted run owed this reload")) << o.Detail;
  }
  owed = f.cd.store.OwedReloads();
  ASSERT_TRUE(owed.ok());
  EXPECT_TRUE(owed->empty());
}

// A reload still owed from an earlier run stays owed through a run that
// leaves its entry out (the entry's own step failing): the entry is as it
// was, so its services have still to load what the earlier run made.
TEST_F(Engine, AReloadStillOwedOutlivesARunThatLeavesItsEntryOut) {
  ensured();
  configure();
  const std::string broken = f.root.Dir("/usr/local/etc/nginx/broken.conf");
  renameHost();
  auto [first, err] = run(false);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(rows(first.reloads), std::vector<std::string>{"?:left-to-operator"});

  // Due again, and quorvane-web's key unreadable: it is left out.
  f.cd.hostname = [] { return std::string("box3"); };
  ASSERT_FALSE(fsutil::WriteFileAtomic(f.cd.store.path("quorvane-web") + "/key.pem", "", 0600));
  auto [second, err2] = run(false);
  ASSERT_FALSE(err2) << err2.Text();
  EXPECT_EQ(second.leftOut.count("quorvane-web"), 1u);
  EXPECT_TRUE(second.warnings().Warned(kLeftOut)) << second.warnings().WarningText();
  auto owed = f.cd.store.OwedReloads();
  ASSERT_TRUE(owed.ok());
  std::set<std::string> names;
  for (const auto& rec : *owed) names.insert(rec.Name);
  EXPECT_EQ(names, (std::set<std::string>{"quorvane-agents", "quorvane-web"}));
}

// The record of an entry deleted since owes nothing: no service is asked.
TEST_F(Engine, AReloadOwedForADeletedEntryIsDropped) {
  ensured();
  configure();
  auto snap = f.cd.store.Snapshot("quorvane-web");
  ASSERT_TRUE(snap.ok());
  snap->Name = "gone";
  base::Made made;
  ASSERT_FALSE(f.cd.store.OweReload(*snap, made));
  auto [r, err] = run(false);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(r.reloads.empty());
  EXPECT_TRUE(runner.calls.empty());
  EXPECT_TRUE(f.cd.store.OwedReloads()->empty());
}

struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// The key a service reads as its own user, and the directory it reaches it
// through, come out of a renewal, a rollover's renewals and a put-back as
// the operator left them: the same key.pem, owner and mode.
TEST_F(Engine, TheKeyAndItsOwnersSurviveRenewalsRolloverAndPutBack) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files to another user takes root";
  ensured();
  configure();
  const std::string dir = f.cd.store.path("quorvane-web");
  const std::string keyPath = dir + "/key.pem";
  constexpr uid_t kUser = 65534;
  constexpr gid_t kGroup = 65534;
  ASSERT_EQ(::chown(keyPath.c_str(), kUser, kGroup), 0);
  ASSERT_EQ(::chmod(keyPath.c_str(), 0400), 0);
  ASSERT_EQ(::chown(dir.c_str(), 0, kGroup), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0750), 0);
  const struct stat key = statOf(keyPath);
  auto unchanged = [&](const std::string& step, const std::string& before) {
    SCOPED_TRACE(step);
    if (!before.empty()) {
      EXPECT_NE(file("quorvane-web"), before) << "nothing was renewed";
    }
    const struct stat k = statOf(keyPath);
    EXPECT_EQ(k.st_ino, key.st_ino);
    EXPECT_EQ(k.st_uid, kUser);
    EXPECT_EQ(k.st_gid, kGroup);
    EXPECT_EQ(k.st_mode & 07777, 0400u);
    EXPECT_EQ(k.st_nlink, 1u);
    const struct stat d = statOf(dir);
    EXPECT_EQ(d.st_uid, 0u);
    EXPECT_EQ(d.st_gid, kGroup);
    EXPECT_EQ(d.st_mode & 07777, 0750u);
    auto e = f.cd.store.Get("quorvane-web");
    auto k2 = f.cd.store.Key("quorvane-web");
    ASSERT_TRUE(e.ok() && k2.ok());
    EXPECT_TRUE(pki::KeyMatches(e->Leaf, *k2));
  };

  std::string before = file("quorvane-web");
  auto renewed =
      f.call("cert.renew", testing::argsText({{"name", "quorvane-web"}, {"force", true}, {"confirm", true}}));
  ASSERT_TRUE(renewed.ok()) << renewed.error().Text();
  unchanged("cert.renew", before);

  before = file("quorvane-web");
  auto rolled = f.call("cert.authority_rollover", testing::argsText({{"confirm", true}}));
  ASSERT_TRUE(rolled.ok()) << rolled.error().Text();
  unchanged("cert.authority_rollover", before);

  // nginx refuses the next renewal: Restore puts the previous files back.
  runner.failing = {"nginx oneconfigtest"};
  renameHost();
  const std::string kept = file("quorvane-web");
  auto [r, err] = run(false);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(rows(r.reloads).front(), "nginx:failed-kept-old");
  EXPECT_EQ(file("quorvane-web"), kept);
  unchanged("put back", "");
}

TEST(Plans, TheEnsurePlanIsCopiedBehindTheToolsOwnFindings) {
  installca::Plan ip;
  ip.block("authority-broken", "the authority in {} is incomplete: \"x\"", "/a");
  ip.warn("root-ending", "the root ends soon");
  ip.Would = "renew quorvane-web";
  certcore::plan p;
  p.would = "earlier";
  p.block("dry-run-or-confirm", "first");
  fromInstallca(p, ip);
  ASSERT_EQ(p.blockers.size(), 2u);
  EXPECT_EQ(p.blockers[0].ID, "dry-run-or-confirm");
  EXPECT_EQ(p.blockers[1].ID, "authority-broken");
  EXPECT_EQ(p.blockers[1].Message, "the authority in /a is incomplete: \"x\"");
  ASSERT_EQ(p.warnings.size(), 1u);
  EXPECT_EQ(p.warnings[0].Message, "the root ends soon");
  EXPECT_EQ(p.would, "renew quorvane-web");
}

// The real thing: nginx serving the web certificate through the fake root's
// service(8), reloaded after a renewal and kept on its old certificate when
// its configuration no longer loads.
TEST_F(Engine, NginxServesTheRenewedCertificateOrKeepsTheOld) {
  ensured();
  const std::string nginxDir = f.root.Dir("/usr/local/etc/nginx/conf.d");
  testsupport::Nginx nginx(
      f.root.Sub("usr/local/etc/nginx"), f.cd.store.path("quorvane-web") + "/fullchain.pem",
      f.cd.store.path("quorvane-web") + "/key.pem", "  include " + nginxDir + "/*.conf;\n");
  f.root.Script("/usr/local/etc/rc.d/nginx", "");
  f.root.Script("/usr/sbin/service", "case \"$1:$2\" in\n" + nginx.ServiceCases() +
                                         "*) echo \"no stand-in for $1 $2\"; exit 1 ;;\n"
                                         "esac");
  std::string out;
  ASSERT_TRUE(nginx.Start(&out)) << out;
  svcrun::Program program(
      {.Path = f.root.Sub("usr/sbin/service"), .Dirs = {f.root.Sub("usr/local/etc/rc.d")}});
  const certreload::ServiceRunner services(program);
  auto served = [&](const std::string& want) {
    std::string got;
    for (int i = 0; i < 200 && got != want; ++i) {
      got = nginx.Served(&out);
      if (got != want) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return got;
  };
  auto fingerprint = [&] { return pki::Fingerprint(f.cd.store.Get("quorvane-web")->Leaf); };

  renameHost();
  auto [r, err] = runRenewal(f.cd, ensureConfigOf(f.cd, base::Time::Now()), services, false, false);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(rows(r.reloads), std::vector<std::string>{"nginx:reloaded"});
  const std::string renewed = fingerprint();
  EXPECT_EQ(served(renewed), renewed);

  const std::string kept = file("quorvane-web");
  f.root.File("/usr/local/etc/nginx/conf.d/broken.conf", "this is no directive;\n");
  f.cd.hostname = [] { return std::string("box3"); };
  auto [again, err2] = runRenewal(f.cd, ensureConfigOf(f.cd, base::Time::Now()), services, false, false);
  ASSERT_FALSE(err2) << err2.Text();
  ASSERT_EQ(rows(again.reloads), std::vector<std::string>{"nginx:failed-kept-old"});
  EXPECT_EQ(file("quorvane-web"), kept);
  EXPECT_EQ(nginx.Served(&out), renewed) << out;
}

}  // namespace
}  // namespace tools::certs
