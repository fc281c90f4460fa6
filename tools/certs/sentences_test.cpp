// The sentences the certificate tools and jobs say of what they could not
// do: each true of the disk, and naming what finishes it. One table: each
// row lays its ground, makes its call or runs its job, and the text said
// (a reply's rows and warnings, a job's lines, the start's error) must hold
// its words and never the ones that were untrue.
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <boost/json/serialize.hpp>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "acme/renewal/wiring.h"
#include "host/svcrun/svcrun.h"
#include "host/truststore/cert.h"
#include "internal/fsutil/files.h"
#include "internal/fsutil/testing/flushfault.h"
#include "pki/certstore/store.h"
#include "pki/checks.h"
#include "testsupport/tempdir.h"
#include "tools/certs/jobs.h"
#include "tools/certs/renew.h"
#include "tools/certs/renewal.h"
#include "tools/certs/testing/table.h"

namespace tools::certs {
namespace {

using testing::argsText;
using testing::str;

// The machine a row stands on: the tools over a fake root, the authority
// made by the first-boot job (without trusting its root) unless a row
// makes it itself.
struct Ground {
  testing::Fixture f;
  std::shared_ptr<svcrun::Program> services;

  int boot(std::string* out, bool trust = false) {
    std::ostringstream lines;
    const int code = ensureAtBoot(lines, trust, false, f.cd);
    *out = lines.str();
    return code;
  }
  void made() {
    std::string out;
    ASSERT_EQ(boot(&out), 0) << out;
  }

  // nginx in front of quorvane-web, through a stand-in service(8) whose
  // configuration test refuses every certificate; the host renamed, so
  // that the service certificates are due.
  void nginxRefuses() {
    f.root.File("/usr/local/etc/nginx/site.conf",
                "ssl_certificate " + f.cd.store.path("quorvane-web") + "/fullchain.pem;\n");
    f.root.Script("/usr/local/etc/rc.d/nginx", "");
    f.root.Script("/usr/sbin/service",
                  "case \"$1:$2\" in\n"
                  "nginx:onestatus) exit 0 ;;\n"
                  "nginx:oneconfigtest) echo 'nginx: [emerg] the test refuses it'; exit 1 ;;\n"
                  "*) echo \"no stand-in for $1 $2\"; exit 1 ;;\n"
                  "esac");
    services = std::make_shared<svcrun::Program>(svcrun::ProgramSettings{
        .Path = f.root.Sub("usr/sbin/service"), .Dirs = {f.root.Sub("usr/local/etc/rc.d")}});
    f.d.runner = services;
    webBefore = fingerprintOf("quorvane-web");
    f.hostname = "box2";
  }

  std::string fingerprintOf(const std::string& entry) const {
    auto e = f.cd.store.Get(entry);
    return e.ok() ? pki::Fingerprint(e->Leaf) : "";
  }

  int daily(std::string* out) {
    std::ostringstream lines;
    const int code = renewDaily(lines, certreload::ServiceRunner(*services), f.cd);
    *out = lines.str();
    return code;
  }

  // The rows and warnings of a reply as lines; a row holding the
  // certificate quorvane-web had before says so.
  std::string said(const std::vector<installca::ServiceResult>& rows,
                   const std::vector<pki::Finding>& warnings) {
    std::string out;
    for (const auto& r : rows) {
      out += "row " + r.Entry + ": " + r.Action + " (" + r.Reason + ")";
      if (r.Entry == "quorvane-web" && r.SHA256 == webBefore && webBefore == fingerprintOf("quorvane-web"))
        out += ", holding its previous certificate";
      out += "\n";
    }
    for (const auto& w : warnings) out += "warning " + w.ID + ": " + w.Message + "\n";
    return out;
  }

  std::string webBefore;
};

struct Sentence {
  std::string name;
  // Lays the ground, makes the call, gives what was said.
  std::function<std::string(Ground&)> said;
  std::vector<std::string> holds;
  std::vector<std::string> never = {};
};

void PrintTo(const Sentence& s, std::ostream* os) { *os << s.name; }

class Sentences : public ::testing::TestWithParam<Sentence> {};

TEST_P(Sentences, AreTrueAndNameWhatFinishesThem) {
  const Sentence& s = GetParam();
  Ground g;
  const std::string said = s.said(g);
  if (HasFatalFailure()) return;
  for (const auto& words : s.holds)
    EXPECT_NE(said.find(words), std::string::npos) << words << "\nin:\n" << said;
  for (const auto& words : s.never)
    EXPECT_EQ(said.find(words), std::string::npos) << words << "\nin:\n" << said;
}

// What a put-back says, in a reply's warnings and a job's warning line.
const std::string kPutBack =
    "quorvane-web: nginx could not load its renewed certificate, so the previous one is back (nginx's reload "
    "outcome says what failed); make nginx load it: the next renewal renews it again while it is due, and "
    "cert.renew with name quorvane-web and force does so at once";

std::string failed(const base::Error& err) { return "error: " + err.Text(); }

INSTANTIATE_TEST_SUITE_P(
    Said, Sentences,
    ::testing::Values(
        Sentence{
            .name = "CertRenewNamesAPutBackInItsRow",
            .said =
                [](Ground& g) {
                  g.made();
                  g.nginxRefuses();
                  // Current, and asked for all the same.
                  g.f.hostname = "box";
                  auto r =
                      renew(g.f.certs(), nullptr, {.Name = "quorvane-web", .Force = true, .Confirm = true});
                  if (!r) return failed(r.error());
                  return g.said(r->Renewals, r->Warnings);
                },
            .holds =
                {"row quorvane-web: put-back (asked for; renewed, but a service could not load it, so the "
                 "previous certificate is back), holding its previous certificate",
                 "warning put-back: " + kPutBack},
            .never = {": renewed ("}},
        Sentence{
            .name = "CertAuthorityEnsureNamesAPutBackInItsReport",
            .said =
                [](Ground& g) {
                  g.made();
                  g.nginxRefuses();
                  auto r = ensure(g.f.certs(), nullptr);
                  if (!r) return failed(r.error());
                  return g.said(r->Report.Services, r->Warnings);
                },
            .holds = {"row quorvane-web: put-back (it does not name box2; renewed, but a service could not "
                      "load it, so the previous certificate is back), holding its previous certificate",
                      "row quorvane-agents: renewed (", "warning put-back: " + kPutBack}},
        Sentence{
            .name = "CertAuthorityRolloverNamesAPutBackInItsRow",
            .said =
                [](Ground& g) {
                  g.made();
                  g.nginxRefuses();
                  auto r = rollover(g.f.certs(), nullptr, {.Confirm = true});
                  if (!r) return failed(r.error());
                  return g.said(r->Renewals, r->Warnings);
                },
            .holds = {"row quorvane-web: put-back (the intermediate is rolled over; renewed, but a service "
                      "could not load it, so the previous certificate is back), holding its previous "
                      "certificate",
                      "warning put-back: " + kPutBack}},
        Sentence{
            .name = "TheDailyJobNamesAPutBackAndWhatToDo",
            .said =
                [](Ground& g) {
                  g.made();
                  g.nginxRefuses();
                  std::string out;
                  const int code = g.daily(&out);
                  return "exit " + std::to_string(code) + "\n" + out;
                },
            .holds = {"exit 1\n",
                      "\n  quorvane-web: put-back (it does not name box2; renewed, but a service could not "
                      "load it, so the previous certificate is back), until ",
                      "\n  warning: " + kPutBack + "\n",
                      "\n  nginx: could not load it; the old certificate is kept [failed-kept-old] ("},
            .never = {"quorvane-web: renewed ("}},
        Sentence{.name = "TheFirstBootJobNamesItselfAsWhatTrustsTheRoot",
                 .said =
                     [](Ground& g) {
                       // The installers cannot be written: the authority and the
                       // certificates are made, the root is not trusted yet.
                       g.f.root.Dir(g.f.cd.publicDir.substr(g.f.root.path().size()) + "/quorvane-root.crt");
                       std::string out;
                       const int code = g.boot(&out, true);
                       return "exit " + std::to_string(code) + "\n" + out;
                     },
                 .holds = {"exit 1\n",
                           "\n  trusted on this machine: no, the step did not finish (see the warning)\n",
                           "\n  warning: writing the root's device installers: ",
                           "; what was done before it stands: running quorvane-host -authority-ensure again "
                           "finishes it "
                           "and trusts the root\n"},
                 .never = {"the next cert.authority_ensure, cert.renew or daily renewal finishes it",
                           "nothing was changed"}},
        Sentence{.name = "AFailedTrustStepStacksNoRemedies",
                 .said =
                     [](Ground& g) {
                       std::string out;
                       int code = 0;
                       {
                         // The root's source in the trust store cannot be
                         // flushed: nothing of the trust store is changed.
                         fsutil::testing::FileFlushFault fault(1, g.f.root.Sub("usr/local/share/certs"));
                         code = g.boot(&out, true);
                       }
                       return "exit " + std::to_string(code) + "\n" + out;
                     },
                 .holds = {"exit 1\n", "\n  warning: trusting the root on this machine: ",
                           "input/output error; what was done before it stands: check the disk, then running "
                           "quorvane-host -authority-ensure again trusts it\n"},
                 .never = {"nothing was changed", "repeat the call"}},
        Sentence{.name = "TheDailyJobsACMEFailureNamesItsRemedy",
                 .said =
                     [](Ground& g) {
                       g.made();
                       g.f.cd.acme = acmerenewal::acmeAdapters("");
                       // Where the ACME directory should be, a file.
                       g.f.root.File(g.f.cd.acme.dir.substr(g.f.root.path().size()), "not a directory\n");
                       g.nginxRefuses();
                       g.f.hostname = "box";
                       std::string out;
                       const int code = g.daily(&out);
                       return "exit " + std::to_string(code) + "\n" + out;
                     },
                 .holds = {"exit 1\n", "\nquorvane-host: ACME renewal: ",
                           ": not a directory; none was renewed: once what stopped it is put right, the next "
                           "cert.renew or daily job asks for them again\n"}},
        Sentence{.name = "AnInputOutputErrorSaysToCheckTheDisk",
                 .said =
                     [](Ground& g) {
                       g.made();
                       fsutil::testing::FileFlushFault fault(1);
                       auto r = g.f.call("cert.issue", argsText({{"name", "fresh"},
                                                                 {"purpose", "server"},
                                                                 {"names", boost::json::array{"fresh.box"}},
                                                                 {"confirm", true}}));
                       return r ? "reply: " + boost::json::serialize(*r) : failed(r.error());
                     },
                 .holds = {"error: ",
                           ": input/output error; nothing was changed; check the disk and repeat the call"},
                 .never = {"reply: "}},
        Sentence{.name = "ACertificateLeftOutAloneIsTheErrorOfCertRenew",
                 .said =
                     [](Ground& g) {
                       g.made();
                       // The first file of the renewed certificate is not
                       // flushed: nothing is changed.
                       fsutil::testing::FileFlushFault fault(2);
                       auto r = renew(g.f.certs(), nullptr,
                                      {.Name = "quorvane-web", .Force = true, .Confirm = true});
                       return r ? "renewed" : failed(r.error());
                     },
                 .holds = {"error: ",
                           "input/output error; nothing was changed; check the disk and repeat the call"},
                 .never = {"left out of this run", "tries it again"}},
        Sentence{.name = "TheStartNamesTheListsItCouldNotIssue",
                 .said =
                     [](Ground& g) {
                       g.made();
                       // The served lists are gone, so they are due; writing
                       // them fails.
                       std::error_code ec;
                       for (const auto& e :
                            std::filesystem::directory_iterator(g.f.cd.publicDir + "/crl", ec))
                         std::filesystem::remove(e.path(), ec);
                       fsutil::testing::FileFlushFault fault(1, g.f.cd.publicDir + "/crl");
                       return failed(settleAtStart(g.f.cd));
                     },
                 .holds = {"error: the revocation lists that are due could not be issued at start: ",
                           "input/output error; check the disk, then the next start, cert.authority_ensure, "
                           "cert.renew or the daily job issues the lists that are due"},
                 .never = {"interrupted"}}),
    [](const auto& info) { return info.param.name; });

// trust.remove whose set-aside copy cannot be deleted after its change: the
// authority is removed all the same, and the reply says what is left and
// what removes it. /etc/ssl is sticky and the copy is root's, so the
// unprivileged agent can move it aside but not delete it.
TEST(TrustRemove, WhatIsLeftBehindIsAWarning) {
  if (::geteuid() != 0) GTEST_SKIP() << "a copy another user owns takes root to lay";
  Ground g;
  auto added = g.f.call("trust.add", argsText({{"name", "other"}, {"pem", g.f.ca.PEM()}}));
  ASSERT_TRUE(added.ok()) << added.error().Text();
  const std::string copy = str(added->at("change").at("written").at(1));
  for (const auto& e : std::filesystem::recursive_directory_iterator(g.f.root.path())) {
    if (e.path() != copy) ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0) << e.path();
  }
  ASSERT_EQ(::lchown(g.f.root.path().c_str(), 65534, 65534), 0);
  const std::string etcSSL = g.f.root.Sub("etc/ssl");
  ASSERT_EQ(::lchown(etcSSL.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(etcSSL.c_str(), 01777), 0);

  const std::string out = testing::unprivileged([&g] {
    auto r = trustRemove(g.f.certs(), nullptr, {.Name = "other", .Confirm = "other"});
    if (!r) return "error: " + r.error().Text();
    std::string said = "removed " + std::to_string(r->Change.Removed.size());
    for (const auto& w : r->Warnings) said += "\nwarning " + w.ID + ": " + w.Message;
    return said;
  });
  const std::string aside = etcSSL + "/.quorvane-removing-" + fsutil::Base(copy);
  EXPECT_EQ(
      out, "removed 2\nwarning left-behind: " + aside +
               " is left of this change of the trust store and could not be removed (remove " + aside +
               ": operation not permitted); nothing reads it, and the next change of the trust store, or the "
               "agent's next start, removes it")
      << out;
  EXPECT_TRUE(fsutil::Exists(aside));
  // The next start removes it.
  ASSERT_FALSE(g.f.cd.trust.Settle());
  EXPECT_FALSE(fsutil::Exists(aside));
  EXPECT_FALSE(fsutil::Exists(copy));
}

// A renewal whose store could not remove what it moved aside: the old copy
// of the entry it replaced, and the record of a reload an interrupted run
// owed, which it finished and dropped. The renewal stands; each is a
// "left-behind" warning naming the path and what removes it, and the next
// start does. A directory the agent cannot empty, in each, stands for a
// removal that fails.
TEST(CertRenew, WhatItCouldNotRemoveIsAWarning) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving the machine to another user takes root";
  Ground g;
  g.made();
  auto issued = g.f.call("cert.issue", argsText({{"name", "app"},
                                                 {"purpose", "server"},
                                                 {"names", boost::json::array{"app.box"}},
                                                 {"confirm", true}}));
  ASSERT_TRUE(issued.ok()) << issued.error().Text();
  const certstore::Store& store = g.f.cd.store;
  auto snap = store.Snapshot("app");
  ASSERT_TRUE(snap.ok());
  base::Made owed;
  ASSERT_FALSE(store.OweReload(*snap, owed));
  const std::string record = fsutil::Join(fsutil::Join(store.Dir, certstore::kOwedDir), "app");
  for (const std::string& dir : {store.path("app"), record}) {
    g.f.root.File(dir.substr(g.f.root.path().size()) + "/stuck/file", "x");
    ASSERT_EQ(::chmod((dir + "/stuck").c_str(), 0500), 0);
  }
  for (const auto& e : std::filesystem::recursive_directory_iterator(g.f.root.path()))
    ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0) << e.path();
  ASSERT_EQ(::lchown(g.f.root.path().c_str(), 65534, 65534), 0);

  const std::string out = testing::unprivileged([&g] {
    auto r = renew(g.f.certs(), nullptr, {.Name = "app", .Force = true, .Confirm = true});
    if (!r) return "error: " + r.error().Text();
    std::string said;
    for (const auto& row : r->Renewals) said += row.Entry + ": " + row.Action + "\n";
    for (const auto& w : r->Warnings) said += w.ID + ": " + w.Message + "\n";
    return said;
  });
  EXPECT_TRUE(out.starts_with("app: renewed\n")) << out;
  for (const std::string& words : std::vector<std::string>{
           "left-behind: the record of the reload owed for app was dropped: " + store.Dir + "/" +
               certstore::kOwedDir + "/.app.deleted-",
           " is left of the record of the reload owed for app; the agent's next start removes it, or remove "
           "it by "
           "hand (remove ",
           "left-behind: " + store.Dir + "/.app.old-",
           " is left of the replacement of app, with its previous files and a link to its key; the agent's "
           "next start removes it, or remove it by hand (remove "}) {
    EXPECT_NE(out.find(words), std::string::npos) << words << "\nin:\n" << out;
  }
  // The next start removes both: the process that made them is gone.
  std::vector<std::string> done;
  ASSERT_FALSE(store.Settle(&done));
  EXPECT_EQ(done.size(), 2u);
  EXPECT_EQ(testsupport::HiddenNames(store.Dir), std::vector<std::string>{certstore::kOwedDir});
  EXPECT_EQ(testsupport::HiddenNames(fsutil::Join(store.Dir, certstore::kOwedDir)),
            std::vector<std::string>{});
}

}  // namespace
}  // namespace tools::certs
