// The first-boot and daily jobs: their lines and exit codes over a fake
// root, services answering through a scripted runner.
#include "tools/certs/jobs.h"

#include <functional>
#include <sstream>
#include <string>
#include <unistd.h>

#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include "internal/fsutil/files.h"
#include "internal/fsutil/testing/flushfault.h"
#include "pki/authority.h"
#include "pki/cert.h"
#include "pki/certstore/store.h"
#include "pki/checks.h"
#include "pki/lock.h"
#include "testsupport/crash.h"
#include "testsupport/logcapture.h"
#include "tools/certs/renewal.h"
#include "tools/certs/testing/table.h"

namespace tools::certs {
namespace {

using testing::Fixture;

class ScriptedRunner : public certreload::Runner {
 public:
  std::string failing;  // "service verb"
  mutable std::vector<std::string> calls;
  base::Result<svcrun::Result> Run(std::string_view service, std::string_view verb) const override {
    svcrun::Result r;
    calls.push_back(std::string(service) + " " + std::string(verb));
    if (calls.back() == failing) {
      r.ExitCode = 1;
      r.Output = "emerg: no such directive";
    }
    return r;
  }
};

class Jobs : public ::testing::Test {
 public:
  std::pair<int, std::string> boot(bool trust, bool dry) {
    std::ostringstream out;
    int code = ensureAtBoot(out, trust, dry, f.cd);
    return {code, out.str()};
  }
  std::pair<int, std::string> daily() {
    std::ostringstream out;
    int code = renewDaily(out, runner, f.cd);
    return {code, out.str()};
  }
  static std::vector<std::string> lines(const std::string& s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

  Fixture f;
  ScriptedRunner runner;
};

TEST_F(Jobs, FirstBootMakesTrustsAndIssuesThenKeeps) {
  auto [code, out] = boot(true, false);
  ASSERT_EQ(code, 0) << out;
  auto l = lines(out);
  ASSERT_GE(l.size(), 5u) << out;
  EXPECT_TRUE(l[0].starts_with("certificate authority created: ")) << out;
  EXPECT_TRUE(l[1].starts_with("  root SHA-256 ")) << out;
  EXPECT_EQ(l[2], "  trusted on this machine: added");
  EXPECT_TRUE(l[3].starts_with("  quorvane-web: issued (")) << out;
  EXPECT_TRUE(l[4].starts_with("  quorvane-agents: issued (")) << out;
  EXPECT_TRUE(f.journal.empty());

  auto [again, out2] = boot(true, false);
  ASSERT_EQ(again, 0) << out2;
  auto l2 = lines(out2);
  EXPECT_TRUE(l2[0].starts_with("certificate authority kept: ")) << out2;
  EXPECT_EQ(l2[2], "  trusted on this machine: already");
  EXPECT_TRUE(l2[3].starts_with("  quorvane-web: kept (")) << out2;

  auto [untrusted, out3] = boot(false, false);
  ASSERT_EQ(untrusted, 0) << out3;
  EXPECT_EQ(lines(out3)[2], "  trusted on this machine: not-asked");
}

TEST_F(Jobs, ADryFirstBootOnAHalfMadeAuthorityWritesNothing) {
  f.root.File("/var/db/quorvane/pki/authority/root.crt", "not a certificate\n");
  auto [code, out] = boot(true, true);
  EXPECT_EQ(code, 1) << out;
  auto l = lines(out);
  ASSERT_EQ(l.size(), 2u) << out;
  EXPECT_TRUE(l[0].starts_with("would: ")) << out;
  EXPECT_TRUE(l[1].starts_with("refused (authority-broken): ")) << out;
  EXPECT_FALSE(fsutil::Exists(f.cd.store.Dir));
  EXPECT_FALSE(fsutil::Exists(f.root.Sub("var/db/quorvane/pki/.lock")));
}

TEST_F(Jobs, DailyExitCodes) {
  ASSERT_EQ(boot(false, false).first, 0);
  f.root.File("/usr/local/etc/nginx/site.conf",
              "ssl_certificate " + f.cd.store.path("quorvane-web") + "/fullchain.pem;\n");
  const std::string web = *fsutil::ReadFile(f.cd.store.path("quorvane-web") + "/cert.pem");

  {
    auto [code, out] = daily();
    EXPECT_EQ(code, 0) << out;
    EXPECT_TRUE(out.starts_with("certificate renewal: root SHA-256 ")) << out;
  }
  {
    f.cd.hostname = [] { return std::string("box2"); };
    runner.failing = "nginx oneconfigtest";
    auto [code, out] = daily();
    EXPECT_EQ(code, 1) << out;
    EXPECT_NE(
        out.find("\n  nginx: could not load it; the old certificate is kept [failed-kept-old] (nginx "
                 "oneconfigtest exited 1: emerg: no such directive; the old certificate is back in place)\n"),
        std::string::npos)
        << out;
    EXPECT_EQ(*fsutil::ReadFile(f.cd.store.path("quorvane-web") + "/cert.pem"), web);
  }
  {
    runner.failing.clear();
    auto [code, out] = daily();
    EXPECT_EQ(code, 0) << out;
    EXPECT_NE(out.find("\n  nginx: loaded the renewed certificate [reloaded] (configuration tested and nginx "
                       "reloaded)\n"),
              std::string::npos)
        << out;
  }
  {
    // A renewal no service could be asked to load fails the job, though
    // the certificates stay renewed.
    f.root.Dir("/usr/local/etc/nginx/broken.conf");
    f.cd.hostname = [] { return std::string("box3"); };
    auto [code, out] = daily();
    EXPECT_EQ(code, 1) << out;
    EXPECT_NE(out.find("\n  ?: restart it yourself to load it [left-to-operator] (where "), std::string::npos)
        << out;
  }
  {
    auto held = pki::Lock(f.cd.authorityDir, std::chrono::milliseconds(0));
    ASSERT_TRUE(held.ok());
    f.cd.authorityLockWait = std::chrono::milliseconds(200);
    auto [code, out] = daily();
    EXPECT_EQ(code, 1);
    EXPECT_TRUE(
        out.starts_with("quorvane-host: certificate renewal: the certificate authority is busy with another "
                        "change (lock "))
        << out;
    EXPECT_EQ(lines(out).size(), 1u) << out;
  }
}

// A first boot that finds what a crashed making of the authority left
// removes it and says nothing of a rollover; only an authority put back is
// one.
TEST_F(Jobs, OnlyAnAuthorityPutBackIsARolloverPutRight) {
  const std::string made = fsutil::Dir(f.cd.authorityDir).substr(f.root.path().size()) + "/.authority.new-" +
                           testsupport::EndedMaker() + "-0011223344556677";
  f.root.File(made + "/root.key", "half a key");
  auto [code, out] = boot(false, false);
  ASSERT_EQ(code, 0) << out;
  EXPECT_EQ(out.find("an interrupted rollover was put right"), std::string::npos) << out;
  EXPECT_FALSE(fsutil::Exists(f.root.Sub(made)));
}

// An authority an interrupted rollover set aside is put back by whichever
// step meets it first, and that run says so: the jobs with their line, the
// tool with its recovered member.
struct PutBackCase {
  std::string name;
  // Runs it and gives whether it said it put the authority back.
  std::function<bool(Jobs&)> said;

  friend void PrintTo(const PutBackCase& c, std::ostream* os) { *os << c.name; }
};

class PutBack : public Jobs, public ::testing::WithParamInterface<PutBackCase> {};

bool putRight(int code, const std::string& out) {
  EXPECT_EQ(code, 0) << out;
  return out.find("\n  an interrupted rollover was put right\n") != std::string::npos;
}

TEST_P(PutBack, TheRunThatPutItBackSaysSo) {
  ASSERT_EQ(boot(false, false).first, 0);
  ASSERT_EQ(::rename(f.cd.authorityDir.c_str(), pki::previousDir(f.cd.authorityDir).c_str()), 0);
  EXPECT_TRUE(GetParam().said(*this));
  EXPECT_TRUE(pki::Open(f.cd.authorityDir).ok());
  EXPECT_FALSE(fsutil::Exists(pki::previousDir(f.cd.authorityDir)));
  EXPECT_FALSE(GetParam().said(*this)) << "the next run has nothing to put back";
}

INSTANTIATE_TEST_SUITE_P(Jobs, PutBack,
                         ::testing::Values(PutBackCase{"FirstBoot",
                                                       [](Jobs& j) {
                                                         auto [code, out] = j.boot(false, false);
                                                         return putRight(code, out);
                                                       }},
                                           PutBackCase{"Daily",
                                                       [](Jobs& j) {
                                                         auto [code, out] = j.daily();
                                                         return putRight(code, out);
                                                       }},
                                           PutBackCase{"EnsureTool",
                                                       [](Jobs& j) {
                                                         auto reply = j.f.call("cert.authority_ensure", "{}");
                                                         EXPECT_TRUE(reply.ok()) << reply.error().Text();
                                                         return reply.ok() &&
                                                                reply->at("report").at("recovered").as_bool();
                                                       }}),
                         [](const auto& info) { return info.param.name; });

// A daily job killed after it replaced a certificate and before it
// reloaded its service leaves the reload owed; the next daily job gives it
// and says so.
TEST_F(Jobs, TheNextDailyJobFinishesAReloadACrashLeftOwed) {
  ASSERT_EQ(boot(false, false).first, 0);
  f.root.File("/usr/local/etc/nginx/site.conf",
              "ssl_certificate " + f.cd.store.path("quorvane-web") + "/fullchain.pem;\n");
  auto snap = f.cd.store.Snapshot("quorvane-web");
  ASSERT_TRUE(snap.ok());
  base::Made made;
  ASSERT_FALSE(f.cd.store.OweReload(*snap, made));
  installca::Config c = ensureConfigOf(f.cd, base::Time::Now());
  c.Name = "quorvane-web";
  c.Force = true;
  ASSERT_FALSE(installca::Ensure(c).second);

  auto [code, out] = daily();
  EXPECT_EQ(code, 0) << out;
  EXPECT_NE(out.find("\n  nginx: loaded the renewed certificate [reloaded] (configuration tested and nginx "
                     "reloaded; an interrupted run owed this reload)\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\n  quorvane-web: kept (it is current)"), std::string::npos) << out;
  EXPECT_TRUE(f.cd.store.OwedReloads()->empty());
}

// An entry caught between the two renames of its replacement, whose maker
// still runs, is settled by nobody else: the daily job names it as that
// process's, which is no failure, and never asks a service to load the
// entry while it is absent (its reload stays owed); cert.renew and
// cert.issue say the entry is being changed, not that the authority does
// not keep it or that the name is free. Once the change is over, the next
// job gives the reload.
TEST_F(Jobs, AnEntryCaughtMidChangeIsNamedNeverPassedOver) {
  ASSERT_EQ(boot(false, false).first, 0);
  auto issued =
      f.call("cert.issue", R"({"name":"svc1","purpose":"server","names":["svc1.example"],"confirm":true})");
  ASSERT_TRUE(issued.ok()) << issued.error().Text();
  const std::string svc1 = f.cd.store.path("svc1");
  f.root.File("/usr/local/etc/nginx/site.conf", "ssl_certificate " + svc1 + "/fullchain.pem;\n");
  auto snap = f.cd.store.Snapshot("svc1");
  ASSERT_TRUE(snap.ok());
  base::Made made;
  ASSERT_FALSE(f.cd.store.OweReload(*snap, made));
  // The replacement under way in a process that runs: the old entry set
  // aside under the maker's name, the new one not yet in place.
  const std::string aside =
      f.cd.store.Dir + "/.svc1.old-" + testsupport::MakerOf(::getppid()) + "-0011223344556677";
  ASSERT_EQ(::rename(svc1.c_str(), aside.c_str()), 0);

  const std::string why = "being changed by process " + std::to_string(::getppid());
  auto [code, out] = daily();
  EXPECT_EQ(code, 0) << out;
  EXPECT_NE(out.find("\n  svc1: " + why + "; left for the next run\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("could not be settled"), std::string::npos) << out;
  EXPECT_EQ(out.find("cert.authority_ensure"), std::string::npos) << out;
  EXPECT_TRUE(runner.calls.empty()) << runner.calls.front();
  EXPECT_EQ(f.cd.store.OwedReloads()->size(), 1u);

  auto renewed = f.call("cert.renew", R"({"name":"svc1","confirm":true})");
  ASSERT_FALSE(renewed.ok());
  EXPECT_NE(renewed.error().Text().find("the svc1 certificate: " + why), std::string::npos)
      << renewed.error().Text();
  auto again =
      f.call("cert.issue", R"({"name":"svc1","purpose":"server","names":["svc1.example"],"dry_run":true})");
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.error().Text().find("a certificate named svc1 is kept already (" + why + ")"),
            std::string::npos)
      << again.error().Text();
  auto all = f.call("cert.renew", R"({"dry_run":true})");
  ASSERT_TRUE(all.ok()) << all.error().Text();
  EXPECT_NE(boost::json::serialize(all->at("warnings")).find("the svc1 certificate is left out: " + why),
            std::string::npos)
      << boost::json::serialize(all->at("warnings"));

  ASSERT_EQ(::rename(aside.c_str(), svc1.c_str()), 0);
  auto [after, out2] = daily();
  EXPECT_EQ(after, 0) << out2;
  EXPECT_EQ(out2.find("could not be settled"), std::string::npos) << out2;
  EXPECT_NE(std::find(runner.calls.begin(), runner.calls.end(), "nginx onereload"), runner.calls.end());
  EXPECT_TRUE(f.cd.store.OwedReloads()->empty());
}

// An entry whose interrupted change cannot be settled (its set-aside
// directory cannot be renamed back) is named with why, and both jobs go on
// with the others: the service certificates due are renewed all the same,
// and the job fails.
TEST_F(Jobs, AnEntryThatCannotBeSettledIsNamedAndTheOthersGoOn) {
  ASSERT_EQ(boot(false, false).first, 0);
  auto issued =
      f.call("cert.issue", R"({"name":"svc1","purpose":"server","names":["svc1.example"],"confirm":true})");
  ASSERT_TRUE(issued.ok()) << issued.error().Text();
  // Interrupted by a process that is gone, and in its place a link, over
  // which no directory can be renamed back.
  const std::string svc1 = f.cd.store.path("svc1");
  ASSERT_EQ(::rename(svc1.c_str(), (f.cd.store.Dir + "/.svc1.old-999999999-0011223344556677").c_str()), 0);
  ASSERT_EQ(::symlink("/nonexistent", svc1.c_str()), 0);
  const std::string web = *fsutil::ReadFile(f.cd.store.path("quorvane-web") + "/cert.pem");

  f.cd.hostname = [] { return std::string("box2"); };
  testsupport::LogCapture log;
  auto [code, out] = daily();
  // Said once on the log as on the job's lines, though the run settles
  // before it plans and the ensure step would settle again.
  const auto logged = log.Messages();
  EXPECT_EQ(std::count_if(logged.begin(), logged.end(),
                          [](const std::string& l) { return l.find("svc1 could not be settled") != l.npos; }),
            1)
      << ::testing::PrintToString(logged);
  EXPECT_EQ(code, 1) << out;
  EXPECT_NE(out.find("\n  svc1: could not be settled: rename "), std::string::npos) << out;
  EXPECT_NE(out.find(": not a directory\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\n  quorvane-web: renewed ("), std::string::npos) << out;
  EXPECT_NE(*fsutil::ReadFile(f.cd.store.path("quorvane-web") + "/cert.pem"), web);

  f.cd.hostname = [] { return std::string("box3"); };
  auto [boot2, out2] = boot(false, false);
  EXPECT_EQ(boot2, 1) << out2;
  EXPECT_NE(out2.find("\n  svc1: could not be settled: rename "), std::string::npos) << out2;
  EXPECT_NE(out2.find("\n  quorvane-web: renewed ("), std::string::npos) << out2;
}

// A reload owed for an entry made again since under its name with another
// key is dropped, with a line: its previous certificate cannot go back over
// the new key, whatever its services make of the files.
TEST_F(Jobs, AReloadOwedOverAnotherKeyIsDroppedWithALine) {
  ASSERT_EQ(boot(false, false).first, 0);
  const std::string web = f.cd.store.path("quorvane-web");
  f.root.File("/usr/local/etc/nginx/site.conf", "ssl_certificate " + web + "/fullchain.pem;\n");
  auto snap = f.cd.store.Snapshot("quorvane-web");
  ASSERT_TRUE(snap.ok());
  base::Made made;
  ASSERT_FALSE(f.cd.store.OweReload(*snap, made));
  auto entry = f.cd.store.Get("quorvane-web");
  ASSERT_TRUE(entry.ok());
  ASSERT_FALSE(f.cd.store.Delete("quorvane-web", made));
  auto ca = pki::Open(f.cd.authorityDir);
  ASSERT_TRUE(ca.ok());
  auto key = pki::NewServiceKey();
  ASSERT_TRUE(key.ok());
  auto leaf = ca->Issue({.CommonName = "box",
                         .Names = pki::NamesOf(entry->Leaf),
                         .Purpose = pki::kPurposeServer,
                         .PublicKey = *key,
                         .CRLBase = f.cd.crlBase()});
  ASSERT_TRUE(leaf.ok());
  ASSERT_TRUE(f.cd.store.Add("quorvane-web", *leaf, ca->Chain(), entry->Meta, *key, made).ok());
  const std::string cert = *fsutil::ReadFile(web + "/cert.pem");
  runner.failing = "nginx oneconfigtest";

  auto [code, out] = daily();
  EXPECT_EQ(code, 0) << out;
  EXPECT_NE(
      out.find("\n  quorvane-web: the reload an interrupted run owed is dropped: the certificate to put "
               "back is for another key than the entry keeps now\n"),
      std::string::npos)
      << out;
  EXPECT_TRUE(runner.calls.empty()) << runner.calls.front();
  EXPECT_TRUE(f.cd.store.OwedReloads()->empty());
  EXPECT_EQ(*fsutil::ReadFile(web + "/cert.pem"), cert);
  auto kept = f.cd.store.Key("quorvane-web");
  ASSERT_TRUE(kept.ok());
  EXPECT_TRUE(pki::KeyMatches(f.cd.store.Get("quorvane-web")->Leaf, *kept));
}

// One entry whose previous files cannot be kept before its renewal (the
// flush of its record of the reload owed fails) is left out and named; the
// other due entry is renewed and its service reloaded all the same, and the
// job fails. The next job renews the one left out.
TEST_F(Jobs, AnEntryWhoseReloadRecordCannotBeKeptIsNamedAndTheOthersGoOn) {
  ASSERT_EQ(boot(false, false).first, 0);
  f.root.File("/usr/local/etc/nginx/site.conf",
              "ssl_certificate " + f.cd.store.path("quorvane-web") + "/fullchain.pem;\n");
  f.root.File("/usr/local/etc/quorvane/relay/config.json",
              R"({"tls_cert": ")" + f.cd.store.path("quorvane-agents") + "/fullchain.pem\"}\n");
  const std::string web = *fsutil::ReadFile(f.cd.store.path("quorvane-web") + "/cert.pem");
  const std::string agents = *fsutil::ReadFile(f.cd.store.path("quorvane-agents") + "/cert.pem");
  f.cd.hostname = [] { return std::string("box2"); };
  std::pair<int, std::string> job;
  {
    // The first record is quorvane-web's: the services' entries are planned
    // first, web before agents.
    fsutil::testing::DirFlushFault fault(1, fsutil::Join(f.cd.store.Dir, certstore::kOwedDir));
    job = daily();
  }
  auto [code, out] = job;
  EXPECT_EQ(code, 1) << out;
  EXPECT_NE(out.find("\n  quorvane-web: kept (left out of this run, though it does not name box2: keeping a "
                     "copy of quorvane-web before renewing it: "),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\n  warning: keeping a copy of quorvane-web before renewing it: "), std::string::npos)
      << out;
  EXPECT_NE(out.find("\n  quorvane-agents: renewed ("), std::string::npos) << out;
  EXPECT_NE(out.find("\n  quorvane_relay: loaded the renewed certificate [reloaded] "), std::string::npos)
      << out;
  EXPECT_EQ(out.find("\n  nginx: "), std::string::npos) << out;
  EXPECT_EQ(*fsutil::ReadFile(f.cd.store.path("quorvane-web") + "/cert.pem"), web);
  EXPECT_NE(*fsutil::ReadFile(f.cd.store.path("quorvane-agents") + "/cert.pem"), agents);
  EXPECT_NE(std::find(runner.calls.begin(), runner.calls.end(), "quorvane_relay onerestart"),
            runner.calls.end());
  EXPECT_TRUE(f.cd.store.OwedReloads()->empty());

  auto [next, out2] = daily();
  EXPECT_EQ(next, 0) << out2;
  EXPECT_NE(out2.find("\n  quorvane-web: renewed ("), std::string::npos) << out2;
  EXPECT_NE(out2.find("\n  nginx: loaded the renewed certificate [reloaded] "), std::string::npos) << out2;
}

// A certificate store that is not a directory is said to be so, by both
// jobs, and is no interrupted change.
TEST_F(Jobs, AStoreThatIsAFileIsSaidToBeOne) {
  ASSERT_EQ(boot(false, false).first, 0);
  ASSERT_EQ(::rename(f.cd.store.Dir.c_str(), (f.cd.store.Dir + ".aside").c_str()), 0);
  f.root.File(f.cd.store.Dir.substr(f.root.path().size()), "not a directory\n");
  for (auto [code, out] : {daily(), boot(false, false)}) {
    EXPECT_EQ(code, 1) << out;
    EXPECT_NE(out.find(f.cd.store.Dir + " is not a directory"), std::string::npos) << out;
    EXPECT_EQ(out.find("interrupted"), std::string::npos) << out;
    EXPECT_EQ(lines(out).size(), 1u) << out;
  }
}

// What the last run left half-done is settled when the agent starts: the
// authority a rollover set aside is put back, an entry replaced half-way
// comes back, and working copies whose maker is gone are removed, each
// said on the log. While another process holds the authority's lock, the
// authority is its to settle; the store's leftovers are settled all the
// same.
TEST_F(Jobs, SettlingAtStart) {
  ASSERT_EQ(boot(false, false).first, 0);
  const std::string dead = testsupport::EndedMaker() + "-0011223344556677";
  const std::string pkiDir = fsutil::Dir(f.cd.authorityDir);
  const std::string setAside = pki::previousDir(f.cd.authorityDir);
  const std::string made = pkiDir + "/.authority.new-" + dead;
  const std::string webAside = f.cd.store.Dir + "/.quorvane-web.old-" + dead;
  testsupport::LogCapture log;
  auto crash = [&] {
    ASSERT_EQ(::rename(f.cd.authorityDir.c_str(), setAside.c_str()), 0);
    ASSERT_EQ(::rename(f.cd.store.path("quorvane-web").c_str(), webAside.c_str()), 0);
    f.root.File(made.substr(f.root.path().size()) + "/root.key", "half a key");
  };

  crash();
  {
    auto held = pki::Lock(f.cd.authorityDir, std::chrono::milliseconds(0));
    ASSERT_TRUE(held.ok());
    EXPECT_FALSE(settleAtStart(f.cd));
  }
  EXPECT_TRUE(fsutil::Exists(setAside));
  EXPECT_TRUE(fsutil::Exists(made));
  EXPECT_TRUE(f.cd.store.Get("quorvane-web").ok());
  std::vector<std::string> logged = log.Messages();
  ASSERT_FALSE(logged.empty());
  EXPECT_TRUE(logged[0].starts_with(
      "host: certificates: the authority is not settled at start: the certificate authority is busy with "
      "another change"))
      << logged[0];

  const size_t before = logged.size();
  ASSERT_EQ(::rename(f.cd.store.path("quorvane-web").c_str(), webAside.c_str()), 0);
  EXPECT_FALSE(settleAtStart(f.cd));
  logged = log.Messages();
  logged.erase(logged.begin(), logged.begin() + static_cast<long>(before));
  EXPECT_FALSE(fsutil::Exists(setAside));
  EXPECT_FALSE(fsutil::Exists(made));
  EXPECT_FALSE(fsutil::Exists(webAside));
  EXPECT_TRUE(pki::Open(f.cd.authorityDir).ok());
  EXPECT_TRUE(f.cd.store.Get("quorvane-web").ok());
  EXPECT_EQ(logged,
            (std::vector<std::string>{
                "host: certificates: put back the authority an interrupted rollover set aside in " + setAside,
                "host: certificates: removed " + made +
                    ", the working copy of an interrupted making of the authority",
                "host: certificates: put back " + f.cd.store.path("quorvane-web") +
                    ", which an interrupted replacement had set aside"}));
}

TEST(Report, EveryLineInItsOrder) {
  installca::Report r;
  r.Recovered = true;
  r.Rollover = installca::RolloverResult{
      .Previous = pki::Summary{.CommonName = "Quorvane box Intermediate old"},
      .Intermediate = pki::Summary{.CommonName = "Quorvane box Intermediate new", .SHA256 = "AB:CD"},
      .OverlapUntil = base::Time::FromUnix(1798761600),
      .Reason = "the intermediate ends in 300 days"};
  r.Services = {installca::ServiceResult{.Service = "web",
                                         .Entry = "quorvane-web",
                                         .Action = "renewed",
                                         .Reason = "the intermediate is rolled over",
                                         .NotAfter = base::Time::FromUnix(1767225600)}};
  r.Pruned = {"aa11", "bb22"};
  r.Published = {"quorvane-root.crt", "quorvane-root.cer"};
  r.Lists = {"cc33"};
  std::ostringstream out;
  printReport(out, r);
  EXPECT_EQ(
      out.str(),
      "  an interrupted rollover was put right\n"
      "  intermediate rolled over (the intermediate ends in 300 days): Quorvane box Intermediate new SHA-256 "
      "AB:CD; Quorvane box Intermediate old kept until 2027-01-01T00:00:00Z\n"
      "  quorvane-web: renewed (the intermediate is rolled over), until 2026-01-01T00:00:00Z\n"
      "  retired intermediates dropped: aa11, bb22\n"
      "  device installers written: quorvane-root.crt, quorvane-root.cer\n"
      "  revocation lists made: cc33\n");
}

}  // namespace
}  // namespace tools::certs
