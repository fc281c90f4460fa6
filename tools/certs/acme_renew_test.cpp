// The certificate tools' ACME hooks: cert.list's acme member, cert.delete's
// index sync under the ACME lock, cert.renew of an ACME entry and the daily
// job's ACME part. None of these reaches a CA: a due entry whose account
// is missing fails before any request, and a provider that is asked
// answers none.
#include <atomic>
#include <memory>
#include <ostream>
#include <sstream>
#include <thread>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "acme/renewal/testing/entries.h"
#include "acme/renewal/testing/provider.h"
#include "acme/renewal/wiring.h"
#include "internal/fsutil/files.h"
#include "internal/fsutil/testing/flushfault.h"
#include "pki/checks.h"
#include "pki/lock.h"
#include "pki/revocation/lists.h"
#include "testsupport/pki.h"
#include "tools/certs/acme_run.h"
#include "tools/certs/jobs.h"
#include "tools/certs/testing/table.h"

namespace tools::certs {
namespace {

using namespace std::chrono_literals;
using testing::argsText;
using testing::str;

// The certificate tools with ACME wired under the fake root, from no
// configuration file.
struct ACME {
  ACME() {
    f.cd.acme = acmerenewal::acmeAdapters("");
    c = std::make_shared<const certcore::Certs>(f.d, f.cd);
  }
  testing::Fixture f;
  std::shared_ptr<const certcore::Certs> c;
};
constexpr std::chrono::hours kDay{24};

// An ACME entry as acme.order keeps one, its certificate living `lifetime`
// from an hour before now.
void keepACME(ACME& a, const std::string& name, const std::vector<std::string>& names,
              std::chrono::hours lifetime = kDay * 90, const std::string& account = "missing") {
  auto c = testsupport::Issue({.subject = {{"CN", "acme entry"}},
                               .eku = "serverAuth",
                               .lifetime = std::chrono::duration_cast<std::chrono::seconds>(lifetime)});
  certstore::Meta m{.Purpose = "server", .Source = "acme", .Created = base::Time::Now()};
  m.ACME = certstore::ACME{.Account = account,
                           .Provider = "custom",
                           .Directory = "https://127.0.0.1:14000/dir",
                           .Challenge = "http-01",
                           .Names = names};
  base::Made made;
  auto kept =
      a.f.cd.store.Add(name, pki::Cert::Adopt(std::move(c.cert)), {}, m, pki::Key::Adopt(std::move(c.key)), made);
  ASSERT_TRUE(kept.ok()) << kept.error().Text();
}

// cert.delete over the wired dependencies (the fixture's own registry was
// built before ACME was wired).
base::Result<std::string> deleteCert(ACME& a, const std::string& name) {
  mcp::Registry reg;
  if (auto err = registerAll(reg, Rows(a.f.d, a.f.cd))) return err;
  auto r = reg.CallContext(mcp::Context{}, "cert.delete",
                           R"({"name": ")" + name + R"(", "confirm": ")" + name + R"("})");
  if (!r) return r.error();
  return r->Encode();
}

std::string linkAt(const std::string& path) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

TEST(CertList, ACMEState) {
  ACME a;
  keepACME(a, "web", {"www.example.org"});
  auto e = a.f.cd.store.Get("web");
  ASSERT_TRUE(e.ok());
  certstore::Meta m = e->Meta;
  m.ACME->FallbackSince = base::Time::FromUnix(1700000000);
  base::Made made;
  ASSERT_FALSE(a.f.cd.store.SetMeta("web", m, made));
  a.f.keep("imported");
  auto listed = a.f.call("cert.list", "{}");
  ASSERT_TRUE(listed.ok()) << listed.error().Text();
  const auto& certs = listed->at("certificates").as_array();
  ASSERT_EQ(certs.size(), 2u);
  EXPECT_FALSE(certs[0].as_object().contains("acme"));  // imported
  const auto& acme = certs[1].at("acme");
  EXPECT_EQ(acme.at("fallback"), true);
  EXPECT_EQ(acme.at("fallback_since"), "2023-11-14T22:13:20Z");
  EXPECT_EQ(str(acme.at("renew_after")), Stamp(acmerenewal::renewAfter(e->Leaf)));
  EXPECT_EQ(acme.at("names").as_array().size(), 1u);
}

TEST(DeleteIndex, ADeleteWaitsForAHeldSync) {
  ACME a;
  keepACME(a, "gone", {"x.example.org"});
  ASSERT_FALSE(certcore::syncACMEIndex(*a.c));
  const std::string link = a.f.cd.acme.liveDir + "/x.example.org";
  ASSERT_EQ(linkAt(link), a.f.cd.store.path("gone"));

  // A sync holds the ACME lock, having worked out its links before the
  // delete.
  auto held = pki::Lock(a.f.cd.acme.accounts.Dir, 0ms);
  ASSERT_TRUE(held.ok()) << held.error().Text();
  base::Result<std::string> deleted = base::Error::New("not run");
  std::atomic<bool> done = false;
  std::thread t([&] {
    deleted = deleteCert(a, "gone");
    done = true;
  });
  while (a.f.cd.store.Get("gone").ok() && !done) std::this_thread::sleep_for(5ms);
  // It writes them now, after the entry went.
  ::unlink(link.c_str());
  ASSERT_EQ(::symlink(a.f.cd.store.path("gone").c_str(), link.c_str()), 0);
  (*held)();
  t.join();
  ASSERT_TRUE(deleted.ok()) << deleted.error().Text();
  EXPECT_EQ(linkAt(link), "") << "a link to the deleted entry is left";
}

TEST(DeleteIndex, ALockNotGotLeavesTheDeleteDoneAndSaysSo) {
  ACME a;
  keepACME(a, "gone", {"x.example.org"});
  auto held = pki::Lock(a.f.cd.acme.accounts.Dir, 0ms);
  ASSERT_TRUE(held.ok());
  a.f.cd.acmeLockWait = 200ms;
  auto deleted = deleteCert(a, "gone");
  ASSERT_TRUE(deleted.ok()) << deleted.error().Text();
  EXPECT_NE(deleted->find("\"deleted\":true"), std::string::npos) << *deleted;
  ASSERT_EQ(a.f.journal.size(), 2u);
  EXPECT_NE(a.f.journal[0].find("outcome=done"), std::string::npos);
  EXPECT_TRUE(
      a.f.journal[1].starts_with("host: certificates: the ACME index after deleting gone: the certificate "
                                 "authority is busy with another change"))
      << a.f.journal[1];
}

class NoRestarts : public certreload::Runner {
 public:
  base::Result<svcrun::Result> Run(std::string_view, std::string_view) const override {
    return svcrun::Result{};
  }
};

TEST(DailyJob, ACMERowsAndNotices) {
  ACME a;
  keepACME(a, "acme-failing", {"failing.example.org"}, kDay * 90);
  keepACME(a, "acme-falling", {"falling.example.org"}, kDay * 68);
  keepACME(a, "acme-young", {"young.example.org"}, kDay * 400);
  // 63 days on: 27 of 90 days left is due but outside the week's window, 5
  // of 68 is inside it; neither account is registered.
  const base::Time clock = base::Time::Now().Add(kDay * 63);
  a.f.cd.now = [clock] { return clock; };
  NoRestarts runner;
  std::ostringstream out;
  int code = renewDaily(out, runner, a.f.cd);
  const std::string text = out.str();
  EXPECT_EQ(code, 1) << text;

  auto falling = a.f.cd.store.Get("acme-falling");
  ASSERT_TRUE(falling.ok());
  const std::string missing = "no ACME account by that name is registered on this machine: missing";
  EXPECT_NE(text.find("  acme-failing (acme): failed (a third of its life or less is left), SHA-256 "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(": " + missing +
                      "; the certificate is kept, and the installation authority's takes its place from "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("  acme-falling (acme): fallback (a third of its life or less is left), SHA-256 " +
                      pki::Fingerprint(falling->Leaf) + " until " + Stamp(pki::NotAfter(falling->Leaf)) +
                      ": " + missing + "\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("  acme-young (acme): kept (renewed after "), std::string::npos) << text;
  EXPECT_NE(text.find("  NOTICE acme-renewal-failed: acme-failing: ACME renewal failed: " + missing),
            std::string::npos)
      << text;
  EXPECT_NE(
      text.find("  NOTICE acme-fallback: acme-falling: ACME renewal failed (" + missing + "); it now holds"),
      std::string::npos)
      << text;
  EXPECT_EQ(falling->Meta.ACME->FallbackSince, clock);
  // The job's run writes nothing to the service log.
  EXPECT_TRUE(a.f.journal.empty());
  EXPECT_EQ(linkAt(a.f.cd.acme.liveDir + "/falling.example.org"), a.f.cd.store.path("acme-falling"));
}

// What could not be done after an ACME entry changed reaches the job's
// lines, by the entry, and fails the job: a fallback whose store could not
// be flushed after it.
TEST(DailyJob, AnACMEEntrysFailedFlushIsAWarningLine) {
  ACME a;
  keepACME(a, "acme-falling", {"falling.example.org"}, kDay * 68);
  NoRestarts runner;
  // The authority and its certificates made, nothing ACME due yet.
  std::ostringstream first;
  ASSERT_EQ(renewDaily(first, runner, a.f.cd), 0) << first.str();
  const base::Time clock = base::Time::Now().Add(kDay * 63);
  a.f.cd.now = [clock] { return clock; };
  std::ostringstream out;
  int code = 0;
  {
    fsutil::testing::DirFlushFault fault(1, a.f.cd.store.Dir);
    code = renewDaily(out, runner, a.f.cd);
  }
  const std::string text = out.str();
  EXPECT_EQ(code, 1) << text;
  EXPECT_NE(text.find("  acme-falling (acme): fallback ("), std::string::npos) << text;
  EXPECT_NE(text.find("\n  warning: acme-falling: the change was made, but the directory " +
                      a.f.cd.store.Dir + " could not be flushed to disk: "),
            std::string::npos)
      << text;
  auto falling = a.f.cd.store.Get("acme-falling");
  ASSERT_TRUE(falling.ok());
  EXPECT_EQ(falling->Meta.ACME->FallbackSince, clock);
}

// A runner under which every service runs, and nginx's configuration test
// refuses every certificate.
class NginxRefuses : public certreload::Runner {
 public:
  base::Result<svcrun::Result> Run(std::string_view service, std::string_view verb) const override {
    if (service == "nginx" && verb == "oneconfigtest") {
      return svcrun::Result{.ExitCode = 1, .Output = "nginx: [emerg] the test refuses it"};
    }
    return svcrun::Result{};
  }
};

// An ACME entry's fallback that nginx cannot load is put back: its row
// says put-back, with the certificate it holds again, the put-back warning
// says what to do, and no notice says it holds the fallback.
TEST(DailyJob, AnACMEEntryNginxCannotLoadIsPutBack) {
  ACME a;
  keepACME(a, "acme-falling", {"falling.example.org"}, kDay * 68);
  a.f.root.File("/usr/local/etc/nginx/site.conf",
                "ssl_certificate " + a.f.cd.store.path("acme-falling") + "/fullchain.pem;\n");
  a.f.root.Script("/usr/local/etc/rc.d/nginx", "");
  auto before = a.f.cd.store.Get("acme-falling");
  ASSERT_TRUE(before.ok());
  const std::string held = pki::Fingerprint(before->Leaf);
  const base::Time clock = base::Time::Now().Add(kDay * 63);
  a.f.cd.now = [clock] { return clock; };
  NginxRefuses runner;
  std::ostringstream out;
  const int code = renewDaily(out, runner, a.f.cd);
  const std::string text = out.str();
  EXPECT_EQ(code, 1) << text;
  auto after = a.f.cd.store.Get("acme-falling");
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(pki::Fingerprint(after->Leaf), held) << text;
  EXPECT_NE(
      text.find("\n  acme-falling (acme): put-back (a third of its life or less is left; renewed, but a "
                "service could not load it, so the previous certificate is back), SHA-256 " +
                held + " until " + Stamp(pki::NotAfter(before->Leaf)) + ": "),
      std::string::npos)
      << text;
  EXPECT_NE(
      text.find("\n  warning: acme-falling: nginx could not load its renewed certificate, so the previous "
                "one is back (nginx's reload outcome says what failed); make nginx load it: "),
      std::string::npos)
      << text;
  EXPECT_EQ(text.find("NOTICE acme-fallback"), std::string::npos) << text;
}

// The tool's reply over the wired dependencies as they stand.
base::Result<boost::json::object> toolCall(ACME& a, const std::string& tool, const std::string& args) {
  mcp::Registry reg;
  if (auto err = registerAll(reg, Rows(a.f.d, a.f.cd))) return err;
  auto r = reg.CallContext(mcp::Context{}, tool, args);
  if (!r) return r.error();
  auto text = r->Encode();
  if (!text) return text.error();
  return boost::json::parse(*text).as_object();
}

// cert.renew naming an ACME entry never consults the installation
// authority: its dry run plans the entry's row, and the confirmed call
// runs the ACME renewal alone.
TEST(RenewTool, AnACMEEntryByName) {
  ACME a;
  keepACME(a, "acme-one", {"one.example.org"});
  auto dry = toolCall(a, "cert.renew", R"({"name":"acme-one","force":true,"dry_run":true})");
  ASSERT_TRUE(dry.ok()) << dry.error().Text();
  EXPECT_EQ(boost::json::serialize(dry->at("renewals")), "[]");
  ASSERT_EQ(dry->at("acme").as_array().size(), 1u);
  EXPECT_EQ(str(dry->at("acme").as_array()[0].at("action")), "would-renew");
  EXPECT_TRUE(str(dry->at("would")).starts_with("ask the provider again for acme-one with the same key"))
      << dry->at("would");
  EXPECT_NE(boost::json::serialize(dry->at("warnings")).find("\"acme-account\""), std::string::npos)
      << dry->at("warnings");
  EXPECT_TRUE(a.f.journal.empty());

  auto done = toolCall(a, "cert.renew", R"({"name":"acme-one","force":true,"confirm":true})");
  ASSERT_TRUE(done.ok()) << done.error().Text();
  ASSERT_EQ(done->at("acme").as_array().size(), 1u);
  EXPECT_EQ(str(done->at("acme").as_array()[0].at("action")), "failed");
  EXPECT_NE(boost::json::serialize(done->at("warnings")).find("acme-renewal-failed"), std::string::npos);
  // The run's own line about the entry, then the tool's journal line.
  ASSERT_FALSE(a.f.journal.empty());
  EXPECT_NE(a.f.journal.back().find("tool=cert.renew target=\"acme-one\""), std::string::npos)
      << a.f.journal.back();
  EXPECT_NE(a.f.journal.back().find("outcome=done renewed= reloads= acme=acme-one:failed "),
            std::string::npos)
      << a.f.journal.back();
}

namespace renewal = acmerenewal::testing;

enum class FollowUp { kRenewForced, kRenew, kRenewDry, kDaily };

struct RevokedCase {
  std::string name;
  renewal::RevokedBy by;
  FollowUp then;
  friend void PrintTo(const RevokedCase& c, std::ostream* os) { *os << c.name; }
};

class RevokedFallback : public ::testing::TestWithParam<RevokedCase> {};

// An ACME entry holding the installation authority's fallback certificate,
// revoked in the record and not marked (cert.revoke of the serial marks no
// ACME entry; a crash or a failed flush leaves a mark unmade), is kept
// "revoked" by cert.renew of it, forced or not, and by the daily job, whose
// settle cannot mark it here: neither the provider nor the authority is
// asked to certify its key again.
TEST_P(RevokedFallback, IsKeptAndItsKeyNeverCertifiedAgain) {
  const RevokedCase& c = GetParam();
  ACME a;
  auto provider = std::make_shared<renewal::Unreachable>();
  a.f.cd.acme.client = acmecert::Client{provider};
  renewal::fileAccount(a.f.cd.acme.accounts, "down");
  keepACME(a, "acme-falling", {"falling.example.org"}, kDay * 68, "down");
  NoRestarts runner;
  std::ostringstream first, fell;
  ASSERT_EQ(renewDaily(first, runner, a.f.cd), 0) << first.str();
  // 5 of 68 days left, the provider down: the authority's certificate.
  a.f.clock = base::Time::Now().Add(kDay * 63);
  (void)renewDaily(fell, runner, a.f.cd);
  auto held = a.f.cd.store.Get("acme-falling");
  ASSERT_TRUE(held.ok()) << held.error().Text();
  ASSERT_EQ(held->Meta.ACME->FallbackSince, a.f.clock) << fell.str();
  const std::string fallbackSHA = pki::Fingerprint(held->Leaf);

  if (c.by == renewal::RevokedBy::kSerial) {
    auto revoked = toolCall(
        a, "cert.revoke",
        argsText(
            {{"serial", revocation::SerialOf(held->Leaf)}, {"reason", "keyCompromise"}, {"confirm", true}}));
    ASSERT_TRUE(revoked.ok()) << revoked.error().Text();
  } else {
    renewal::recordRevoked(a.f.cd.revocationDir, *held, renewal::RevokedBy::kKey);
  }
  ASSERT_TRUE(a.f.cd.store.Get("acme-falling")->Meta.Revoked.IsZero());
  const size_t asked = provider->Sent().size();
  ASSERT_GT(asked, 0u);

  a.f.clock = a.f.clock.Add(std::chrono::hours(1));
  std::string row;
  if (c.then == FollowUp::kDaily) {
    std::ostringstream out;
    {
      // The settle before the authority's renewals would mark it.
      fsutil::testing::FileFlushFault fault(1, a.f.cd.store.path("acme-falling"));
      (void)renewDaily(out, runner, a.f.cd);
    }
    ASSERT_TRUE(a.f.cd.store.Get("acme-falling")->Meta.Revoked.IsZero()) << "the settle marked it";
    row = out.str();
    EXPECT_NE(row.find("  acme-falling (acme): kept (revoked), SHA-256 " + fallbackSHA), std::string::npos)
        << row;
  } else {
    boost::json::object args{{"name", "acme-falling"}};
    if (c.then != FollowUp::kRenew) args["force"] = true;
    args[c.then == FollowUp::kRenewDry ? "dry_run" : "confirm"] = true;
    auto renewed = toolCall(a, "cert.renew", argsText(args));
    ASSERT_TRUE(renewed.ok()) << renewed.error().Text();
    ASSERT_EQ(renewed->at("acme").as_array().size(), 1u);
    const auto& acme = renewed->at("acme").as_array()[0];
    row = boost::json::serialize(acme);
    EXPECT_EQ(str(acme.at("action")), "kept") << row;
    EXPECT_EQ(str(acme.at("reason")), "revoked") << row;
    EXPECT_EQ(str(renewed->at("would")), "none of the 1 ACME certificates is due");
  }
  EXPECT_EQ(provider->Sent().size(), asked) << "the provider was asked: " << row;
  EXPECT_EQ(pki::Fingerprint(a.f.cd.store.Get("acme-falling")->Leaf), fallbackSHA)
      << "its key was certified again: " << row;
}

INSTANTIATE_TEST_SUITE_P(
    Table, RevokedFallback,
    ::testing::Values(RevokedCase{"BySerialRenewForced", renewal::RevokedBy::kSerial, FollowUp::kRenewForced},
                      RevokedCase{"BySerialRenew", renewal::RevokedBy::kSerial, FollowUp::kRenew},
                      RevokedCase{"BySerialRenewDry", renewal::RevokedBy::kSerial, FollowUp::kRenewDry},
                      RevokedCase{"BySerialDaily", renewal::RevokedBy::kSerial, FollowUp::kDaily},
                      RevokedCase{"ByKeyRenewForced", renewal::RevokedBy::kKey, FollowUp::kRenewForced},
                      RevokedCase{"ByKeyRenew", renewal::RevokedBy::kKey, FollowUp::kRenew},
                      RevokedCase{"ByKeyDaily", renewal::RevokedBy::kKey, FollowUp::kDaily}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tools::certs
