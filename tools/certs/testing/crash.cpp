/*
 * Replays an operation of the certificate tools from one saved disk state, cutting it short at a
 * file-system change or failing one of its flushes, and then checks what the disk holds. Save
 * copies the fake root aside and reset puts that copy back before each run, so Save has to come
 * before the sweeps, and whatever a sweep needs on disk has to be made before Save. After a run
 * the checks first settle the stores as a starting agent would, then read them through the tools
 * and directly from disk. The map of revocation lists by number spans the checks of one run, which
 * is how a number given out twice is noticed.
 */
#include "tools/certs/testing/crash.h"

#include <filesystem>
#include <set>
#include <sstream>
#include <unistd.h>

#include <boost/json/value.hpp>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "acme/renewal/index.h"
#include "internal/fsutil/files.h"
#include "internal/fsutil/testing/flushfault.h"
#include "internal/ossl/ossl.h"
#include "pki/authority.h"
#include "pki/checks.h"
#include "pki/installca/installca.h"
#include "pki/judge.h"
#include "pki/material.h"
#include "pki/revocation/lists.h"
#include "testsupport/crash.h"
#include "tools/certs/jobs.h"

namespace tools::certs::testing {

namespace fs = std::filesystem;

namespace {

// Expects exactly one certificate in the PEM. Anything else is recorded as a test failure without
// stopping the caller, which goes on with the first certificate, or with an empty one when none
// was parsed.
pki::Cert certOf(const testsupport::Cert& c) {
  auto certs = pki::ParseCertsPEM(c.PEM());
  EXPECT_TRUE(certs.ok() && certs->size() == 1);
  return certs.ok() && !certs->empty() ? (*certs)[0] : pki::Cert();
}

base::Error errorOf(const base::Result<boost::json::value>& r) { return r.ok() ? base::Error() : r.error(); }

// The journal of reloads owed: its records may outlive a crash until the
// next renewal finishes them.
bool owedJournal(const fs::directory_entry& e) { return e.path().filename() == certstore::kOwedDir; }

// What a stand-in service noted it loaded at its last reload or restart.
std::string servedBy(const testsupport::FakeRoot& root, const std::string& service) {
  return root.Sub("var/run/served-" + service);
}

// Whether the name is a crash's leftover: a hidden working directory or a
// temporary file of a durable write.
bool leftover(const fs::directory_entry& e) {
  // A name like ".app.tmp-7" counts whether it is a file or a directory, and ".work" only when it
  // is a directory. A name without the leading dot never counts, and neither does ".lock". The
  // error code form of is_directory answers false for an entry that cannot be examined instead of
  // throwing in the middle of a walk.
  const std::string n = e.path().filename().string();
  if (!n.starts_with(".")) return false;
  if (n == ".lock") return false;
  std::error_code ec;
  return e.is_directory(ec) || n.find(".tmp-") != std::string::npos;
}

}  // namespace

CrashBench::CrashBench() {
  f.cd.acme.liveDir = f.root.Sub("var/db/quorvane/pki/acme-live");
  // The copy lives in a temporary directory of its own, because reset deletes everything under the
  // fixture's root.
  saved_ = saveDir_.Sub("start");
}

std::string CrashBench::liveDir() const { return f.cd.acme.liveDir; }

void CrashBench::AddACME(const std::string& name, const std::vector<std::string>& names) {
  std::vector<std::string> sans;
  for (const auto& n : names) sans.push_back("DNS:" + n);
  testsupport::Cert leaf = testsupport::Issue(
      {.subject = {{"CN", names.front()}}, .serial = 40, .sans = sans, .eku = "serverAuth"}, &f.inter);
  auto key = pki::ParseKeyPEM(leaf.KeyPEM());
  ASSERT_TRUE(key.ok());
  certstore::Meta meta{.Purpose = pki::kPurposeServer, .Source = "acme", .Created = base::Time::Now()};
  meta.ACME = certstore::ACME{.Account = "pebble",
                              .Provider = "test",
                              .Directory = "https://acme.test/dir",
                              .Challenge = "http-01",
                              .Names = names};
  base::Made made;
  // The stored chain is the intermediate alone. checkEntries later supplies the fixture's CA as
  // the root that this chain must end in.
  auto added = f.cd.store.Add(name, certOf(leaf), {certOf(f.inter)}, meta, *key, made);
  ASSERT_TRUE(added.ok()) << added.error().Text();
}

// A fatal assertion returns only from the function it stands in, so callers that depend on this
// state should test HasFatalFailure before they go on.
void CrashBench::Populate() {
  auto ensured = f.call("cert.authority_ensure", "{}");
  ASSERT_TRUE(ensured.ok()) << ensured.error().Text();
  auto issued = f.call("cert.issue", argsText({{"name", "app"},
                                               {"purpose", "server-and-client"},
                                               {"names", boost::json::array{"app.box", "192.0.2.9"}},
                                               {"confirm", true}}));
  ASSERT_TRUE(issued.ok()) << issued.error().Text();
  // This entry exists to be revoked just below, so that the published lists start with something
  // in them.
  auto gone = f.call("cert.issue", argsText({{"name", "old"},
                                             {"purpose", "server"},
                                             {"names", boost::json::array{"old.box"}},
                                             {"confirm", true}}));
  ASSERT_TRUE(gone.ok()) << gone.error().Text();
  auto revoked =
      f.call("cert.revoke", argsText({{"name", "old"}, {"reason", "superseded"}, {"confirm", true}}));
  ASSERT_TRUE(revoked.ok()) << revoked.error().Text();
  f.keep("ext");
  AddACME("shop", {"shop.example", "www.shop.example"});
  // The sync comes last because AddACME leaves the index untouched. An empty error means success,
  // hence ASSERT_FALSE.
  ASSERT_FALSE(acmerenewal::syncACMEIndex(liveDir(), f.cd.store, f.cd.revocationDir));
}

void CrashBench::Save() {
  std::error_code ec;
  // An earlier copy goes first: fs::copy without an overwrite option fails on files that already
  // exist, and entries deleted since then would otherwise live on in the saved start.
  fs::remove_all(saved_, ec);
  // Links are copied as links. Followed, they would turn into plain copies in the index, which
  // checkIndex does not count as index entries. Their absolute targets still point into the live
  // root, so they are right again once reset has put them back there.
  fs::copy(f.root.path(), saved_, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

void CrashBench::reset() {
  // Only the contents are replaced. The root directory keeps its path, so every path the fixture's
  // configuration holds stays valid from run to run.
  for (const auto& e : fs::directory_iterator(f.root.path())) fs::remove_all(e.path());
  for (const auto& e : fs::directory_iterator(saved_)) {
    fs::copy(e.path(), fs::path(f.root.path()) / e.path().filename(),
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }
  // The numbers go back together with the disk. If one run publishes list 3 and the next run,
  // starting again from 2, publishes a different list 3, no number was reused, so what the
  // previous run recorded must not be compared with it.
  lists_.clear();
  // The lists served at the start are the ones a crash must not number
  // again.
  const std::string crl = fsutil::Join(f.cd.publicDir, "crl");
  if (!fs::exists(crl)) return;
  for (const auto& e : fs::directory_iterator(crl)) {
    auto der = fsutil::ReadFile(e.path());
    if (!der.ok()) continue;
    // d2i_X509_CRL moves the pointer it is given past what it parsed, so it gets this separate one
    // and the buffer stays usable for the record below.
    const auto* p = reinterpret_cast<const unsigned char*>(der->data());
    ossl::X509CRLPtr parsed(d2i_X509_CRL(nullptr, &p, static_cast<long>(der->size())));
    if (!parsed) continue;
    // Null when the list carries no CRL number. Such a list is left out of the record, as is a
    // file that cannot be read or parsed.
    ossl::ASN1IntegerPtr n(
        static_cast<ASN1_INTEGER*>(X509_CRL_get_ext_d2i(parsed.get(), NID_crl_number, nullptr, nullptr)));
    int64_t v = 0;
    if (n && ASN1_INTEGER_get_int64(&v, n.get()) == 1) lists_[v] = *der;
  }
}

// The arguments are captured by value, so they may be temporaries, but the bench itself must
// outlive the returned function.
std::function<base::Error()> CrashBench::Tool(const std::string& tool, const std::string& args) {
  return [this, tool, args] { return errorOf(f.call(tool, args)); };
}

// Rewrites the two configurations and the script from the current members, so a change to
// alsoServed_ or configtestFails_ takes effect only when this runs again.
void CrashBench::writeServices() {
  const std::string web = f.cd.store.path("quorvane-web");
  const std::string agents = f.cd.store.path("quorvane-agents");
  std::string conf = "ssl_certificate " + web + "/fullchain.pem;\n";
  // With "shop" also served, the command copies quorvane-web's chain to served-nginx and then,
  // after &&, shop's chain to served-nginx-shop. The first copy that fails ends the command and
  // gives the reload its exit status.
  std::string reload = "cp " + web + "/fullchain.pem " + servedBy(f.root, "nginx");
  for (const auto& entry : alsoServed_) {
    conf += "ssl_certificate " + f.cd.store.path(entry) + "/fullchain.pem;\n";
    reload += " && cp " + f.cd.store.path(entry) + "/fullchain.pem " + servedBy(f.root, "nginx-" + entry);
  }
  f.root.File("/usr/local/etc/nginx/site.conf", conf);
  f.root.File("/usr/local/etc/quorvane/relay/config.json",
              R"({"tls_cert": ")" + agents + "/fullchain.pem\"}\n");
  const std::string configtest =
      configtestFails_ ? "echo \"nginx: [emerg] the test's configuration refuses it\"; exit 1" : "exit 0";
  // The shell takes the first pattern that matches, so the relay's own onestatus line has to stand
  // before the quorvane_* one, which reports every other such service as not running. A request
  // nobody planned for fails with a message instead of passing unnoticed.
  f.root.File("/usr/sbin/service",
              "#!/bin/sh\n"
              "case \"$1:$2\" in\n"
              "nginx:onestatus) exit 0 ;;\n"
              "nginx:oneconfigtest) " +
                  configtest +
                  " ;;\n"
                  "nginx:onereload) " +
                  reload +
                  " ;;\n"
                  "quorvane_relay:onestatus) exit 0 ;;\n"
                  "quorvane_relay:onerestart) exec cp " +
                  agents + "/fullchain.pem " + servedBy(f.root, "relay") +
                  " ;;\n"
                  "quorvane_*:onestatus) exit 1 ;;\n"
                  "*) echo \"no stand-in for $1 $2\"; exit 1 ;;\n"
                  "esac\n",
              0755);
}

// Needs the two service certificates in the store, so it follows Populate. It must also precede
// Save: the scripts, configurations and served files are under the root, and a reset to an earlier
// copy would remove them.
void CrashBench::Serve(bool configtestFails) {
  const std::string web = f.cd.store.path("quorvane-web");
  const std::string agents = f.cd.store.path("quorvane-agents");
  for (const char* script : {"nginx", "quorvane_relay"}) {
    f.root.File(std::string("/usr/local/etc/rc.d/") + script, "#!/bin/sh\n", 0755);
  }
  f.root.Dir("/var/run");
  configtestFails_ = configtestFails;
  writeServices();
  // Both serve what is on disk now.
  ASSERT_TRUE(fs::copy_file(web + "/fullchain.pem", servedBy(f.root, "nginx")));
  // copy_file without options refuses an existing target, so Serve can run only once on the same
  // root.
  ASSERT_TRUE(fs::copy_file(agents + "/fullchain.pem", servedBy(f.root, "relay")));
  services_ =
      std::make_shared<svcrun::Program>(svcrun::ProgramSettings{.Path = f.root.Sub("usr/sbin/service"),
                                                                .Dirs = {f.root.Sub("usr/local/etc/rc.d")},
                                                                .Logf = [](const std::string&) {}});
  // The service certificates no longer name every name: both are due.
  f.hostname = "box2";
  // Set last, so that a failed assertion above leaves Check on its ensure and rollover path. Like
  // the host name, this is a member and not a file, so reset does not undo it.
  serving_ = true;
}

void CrashBench::ServeAlso(const std::string& entry) {
  // Added before the rewrite, which builds both the nginx configuration and the reload command
  // from this list.
  alsoServed_.push_back(entry);
  writeServices();
  ASSERT_TRUE(fs::copy_file(f.cd.store.path(entry) + "/fullchain.pem", servedBy(f.root, "nginx-" + entry)));
}

std::function<base::Error()> CrashBench::Daily() {
  return [this]() -> base::Error {
    std::string out;
    (void)RunDaily(&out);
    // A service that refuses its certificate fails the job, as it should;
    // only the engine's own failure fails the operation.
    if (out.find("quorvane-host: ") != std::string::npos) return base::Error::New(out);
    return {};
  };
}

// Dereferences services_, which is null until Serve has reached the point of creating it.
int CrashBench::RunDaily(std::string* out) {
  std::ostringstream lines;
  const int code = renewDaily(lines, certreload::ServiceRunner(*services_), f.cd);
  *out = lines.str();
  return code;
}

int CrashBench::Sweep(const std::function<base::Error()>& op) {
  return SweepThen(op, [this](const std::string& where) { Check(where); });
}

int CrashBench::SweepThen(const std::function<base::Error()>& op,
                          const std::function<void(const std::string& where)>& then) {
  // Covers the first run, which would otherwise start from whatever the caller left behind. Later
  // runs rely on the reset at the end of the callback.
  reset();
  int runs = 0;
  // Each worker of the sweep sees its own copy of the root: the store keeps
  // absolute paths (the ACME index links), so the copies cannot move.
  auto swept = testsupport::SweepCrashesApart(
      op,
      [&](const testsupport::CrashRun& run) {
        ++runs;
        const std::string where =
            run.finished ? "finished (" + run.error + ")" : "killed at " + run.killed_at;
        if (run.finished) {
          // A run that finished was not killed, so its error is the operation's own. Without this
          // check a sweep could visit only the changes made before an early failure and still look
          // complete.
          EXPECT_EQ(run.error, "") << "the operation itself failed";
        }
        then(where);
        reset();
      },
      f.root.path());
  EXPECT_TRUE(swept.ok()) << swept.error().Text();
  return swept.ok() ? *swept : 0;
}

base::Result<int> CrashBench::SweepRestarted(const std::function<base::Error()>& op,
                                             testsupport::Restart how) {
  reset();
  // An error from the sweep goes back to the caller and is not a test failure here, so the caller
  // can tell a system without pid spaces from a broken operation.
  return testsupport::SweepCrashesRestarted(
      op,
      [&](const testsupport::CrashRun& run) {
        SCOPED_TRACE(run.finished ? "finished (" + run.error + ")" : "killed at " + run.killed_at);
        if (run.finished) {
          EXPECT_EQ(run.error, "") << "the operation itself failed";
        }
        base::Error settled = settleAtStart(f.cd);
        // Expectations rather than assertions in this callback: an assertion would return at once
        // and skip the reset that the next run starts from.
        EXPECT_FALSE(settled) << "settling at the next start: " << settled.Text();
        checkRestarted("after the restart");
        // Repeats the operation on the settled disk, so it has to be one that succeeds whether or
        // not the killed run had already done its work.
        base::Error again = op();
        EXPECT_FALSE(again) << "the operation again after the restart: " << again.Text();
        checkNoLeftovers("after the operation again", true);
        reset();
      },
      how, f.root.path());
}

int CrashBench::FlushSweep(const std::string& tool, const std::string& args, const Agreement& agree) {
  base::Result<boost::json::value> reply = base::Error::New("not called");
  // One reply variable is overwritten by each run before agree reads it, so agree sees the answer
  // of the run whose flush just failed.
  return FlushSweepOf([] {}, [&] { reply = f.call(tool, args); }, [&](int n) { agree(n, reply); });
}

int CrashBench::FlushSweepOf(const std::function<void()>& prepare, const std::function<void()>& run,
                             const std::function<void(int n)>& check) {
  int points = 0;
  for (int n = 1;; ++n) {
    reset();
    prepare();
    f.journal.clear();
    // Armed only after prepare, so flushes made while changing the start are not counted as the
    // operation's.
    fsutil::testing::FailDirFlush(n);
    run();
    // Disarms the failure before anything is checked, so the checks and the next start flush
    // normally. The count returned tells whether the nth flush was reached. For an operation with
    // three flushes, n of 1 to 3 fire; at n = 4 the count is 3, check gets 0, the loop ends and 3
    // is returned.
    const bool fired = fsutil::testing::FailDirFlush(0) >= n;
    const std::string where = fired ? "flush " + std::to_string(n) + " failing" : "no flush failing";
    {
      SCOPED_TRACE(where);
      check(fired ? n : 0);
    }
    CheckNextStart(where);
    if (!fired) break;
    ++points;
  }
  reset();
  return points;
}

int CrashBench::FlushSweepKind(const std::function<void()>& op, const std::function<void(int n)>& check,
                               Flushes kind) {
  auto fail = kind == Flushes::kDirectories ? fsutil::testing::FailDirFlush : fsutil::testing::FailFileFlush;
  const char* what = kind == Flushes::kDirectories ? "directory flush " : "file flush ";
  int points = 0;
  for (int n = 1;; ++n) {
    reset();
    f.journal.clear();
    // Both arguments are spelled out because a call through a function pointer cannot use default
    // arguments.
    fail(n, "");
    op();
    const bool fired = fail(0, "") >= n;
    const std::string where = fired ? what + std::to_string(n) + " failing" : "no flush failing";
    {
      SCOPED_TRACE(where);
      check(fired ? n : 0);
    }
    // Unlike FlushSweepOf, which always stops at CheckNextStart, this follows the bench's mode, so
    // with services in front the daily job has to recover from the failed flush as well.
    if (serving_) {
      Check(where);
    } else {
      CheckNextStart(where);
    }
    if (!fired) break;
    ++points;
  }
  reset();
  return points;
}

void CrashBench::CheckNextStart(const std::string& where) {
  SCOPED_TRACE(where);
  base::Error settled = settleAtStart(f.cd);
  ASSERT_FALSE(settled) << "settling at the next start: " << settled.Text();
  checkRestarted("after the restart");
  // A fatal failure inside checkRestarted returns only from there, so it is asked for here. The
  // question covers the whole test: a fatal failure from an earlier run also ends the check at
  // this point.
  if (::testing::Test::HasFatalFailure()) return;
  checkState("after the restart");
}

void CrashBench::Check(const std::string& where) {
  SCOPED_TRACE(where);
  // The next start: what the agent settles before it registers a tool,
  // and no other call.
  base::Error settled = settleAtStart(f.cd);
  ASSERT_FALSE(settled) << "settling at the next start: " << settled.Text();
  checkRestarted("after the restart");
  if (::testing::Test::HasFatalFailure()) return;

  // With services in front, the daily job replaces the ensure and the rollover. Its exit code is
  // ignored, since a refused configuration test may fail it; only an engine error in its lines
  // counts.
  if (serving_) {
    std::ostringstream out;
    (void)renewDaily(out, certreload::ServiceRunner(*services_), f.cd);
    EXPECT_EQ(out.str().find("quorvane-host: "), std::string::npos) << out.str();
    checkServed("after the next daily job");
    checkState("after the next daily job");
    return;
  }

  // Then the tools run one ensure, as the first-boot and daily jobs do.
  auto ensured = f.call("cert.authority_ensure", "{}");
  ASSERT_TRUE(ensured.ok()) << "ensure after the crash: " << ensured.error().Text();
  checkState("after the restart");
  if (::testing::Test::HasFatalFailure()) return;

  // Another rollover works from whatever the crash left.
  installca::Config c = ensureConfigOf(f.cd, base::Time::Now());
  c.Rollover = true;
  auto [report, err] = installca::Ensure(c);
  ASSERT_FALSE(err) << "a rollover after the crash: " << err.Text();
  ASSERT_TRUE(report.Rollover);
  // The earlier checkState recorded the served lists, so this one also fails if the rollover gave
  // one of their numbers to a different list.
  checkState("after another rollover");
}

void CrashBench::checkState(const std::string& where) {
  SCOPED_TRACE(where);
  auto a = pki::Open(f.cd.authorityDir);
  ASSERT_TRUE(a.ok()) << "the authority does not open: " << a.error().Text();
  // Stricter than the same check in checkRestarted: a reload still owed is not excused here.
  checkNoLeftovers(where);
  checkEntries(where);
  checkLists(where);
  // Comes last because it syncs the index and so changes the disk the other checks look at.
  checkIndex(where);
}

void CrashBench::checkNoLeftovers(const std::string& where, bool owedAllowed) {
  const std::string pkiDir = fsutil::Dir(f.cd.authorityDir);
  std::vector<std::string> found;
  for (const std::string& top : {pkiDir, f.cd.publicDir}) {
    if (!fs::exists(top)) continue;
    for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
      // The ACME index is settled by its own next sync (checkIndex).
      if (it->path().string() == liveDir()) {
        // Keeps the walk out of the index directory; continue alone would skip the entry but still
        // descend into it.
        it.disable_recursion_pending();
        continue;
      }
      // Passes over the journal directory itself, but the walk still enters it. Temporary files
      // inside are therefore reported even when owed records are allowed, and the records directly
      // below it are reported when they are not.
      if (owedJournal(*it)) continue;
      if (leftover(*it)) {
        found.push_back(it->path().string());
      } else if (!owedAllowed && it.depth() > 0 &&
                 fs::path(it->path()).parent_path().filename() == certstore::kOwedDir) {
        found.push_back(it->path().string() + " (a reload still owed)");
      }
    }
  }
  EXPECT_EQ(found, std::vector<std::string>{}) << "a crash's leftovers are still there";
}

void CrashBench::checkRestarted(const std::string& where) {
  SCOPED_TRACE(where);
  checkNoLeftovers(where, true);
  auto listed = f.call("cert.list", "{}");
  ASSERT_TRUE(listed.ok()) << listed.error().Text();
  std::set<std::string> named;
  for (const auto& ci : listed->at("certificates").as_array()) named.insert(str(ci.at("name")));
  for (const auto& u : listed->at("unreadable").as_array()) {
    // An unreadable entry fails the check, yet it still counts as named, so the loops below do not
    // report it a second time as missing.
    named.insert(str(u.at("name")));
    ADD_FAILURE() << str(u.at("name")) << " is unreadable: " << str(u.at("reason"));
  }
  // Every entry the crash found is there, and none was hidden.
  const std::string rel = f.cd.store.Dir.substr(f.root.path().size());
  auto before = certstore::entryNames(saved_ + rel);
  ASSERT_TRUE(before.ok()) << before.error().Text();
  for (const auto& name : *before) {
    if (mayGo_.count(name) != 0) continue;
    EXPECT_EQ(named.count(name), 1u) << name << " is neither listed nor named unreadable";
  }
  // The opposite direction: entries the operation created are not in the saved start, so only this
  // comparison catches one that cert.list leaves out.
  auto now = certstore::entryNames(f.cd.store.Dir);
  ASSERT_TRUE(now.ok());
  for (const auto& name : *now) EXPECT_EQ(named.count(name), 1u) << name << " is on disk but not listed";
}

void CrashBench::checkServed(const std::string& where) {
  SCOPED_TRACE(where);
  std::vector<std::pair<std::string, std::string>> served = {{"nginx", "quorvane-web"},
                                                             {"relay", "quorvane-agents"}};
  for (const auto& entry : alsoServed_) served.emplace_back("nginx-" + entry, entry);
  for (const auto& [service, entry] : served) {
    auto served = fsutil::ReadFile(servedBy(f.root, service));
    auto onDisk = fsutil::ReadFile(fsutil::Join(f.cd.store.path(entry), certstore::kFullchainFile));
    ASSERT_TRUE(served.ok() && onDisk.ok());
    // Compared with the disk and not with an expected certificate, so both good outcomes pass: the
    // new certificate loaded, or the previous one put back after a refused reload.
    EXPECT_TRUE(*served == *onDisk) << service << " serves another certificate than " << entry
                                    << " holds: a reload owed was neither done nor its previous certificate "
                                       "put back";
  }
  auto owed = f.cd.store.OwedReloads();
  ASSERT_TRUE(owed.ok()) << owed.error().Text();
  EXPECT_TRUE(owed->empty()) << owed->size() << " reload(s) still owed after the daily job";
}

void CrashBench::checkEntries(const std::string& where) {
  auto a = pki::Open(f.cd.authorityDir);
  ASSERT_TRUE(a.ok());
  // The tools' time, which a test may set ahead.
  const base::Time now = f.clock.IsZero() ? base::Time::Now() : f.clock;
  auto listing = f.cd.store.List();
  ASSERT_TRUE(listing.ok()) << listing.error().Text();
  // The streamed text is evaluated only when the expectation fails, so begin() is not dereferenced
  // on an empty map.
  EXPECT_TRUE(listing->Errors.empty()) << "unreadable entries: " << listing->Errors.begin()->first << ": "
                                       << listing->Errors.begin()->second.Text();
  for (const auto& e : listing->Entries) {
    SCOPED_TRACE(e.Name);
    auto cert = fsutil::ReadFile(fsutil::Join(e.Dir, certstore::kCertFile));
    auto chain = fsutil::ReadFile(fsutil::Join(e.Dir, certstore::kChainFile));
    auto full = fsutil::ReadFile(fsutil::Join(e.Dir, certstore::kFullchainFile));
    ASSERT_TRUE(cert.ok() && chain.ok() && full.ok());
    EXPECT_EQ(*full, *cert + *chain) << "fullchain.pem is not cert.pem followed by chain.pem";
    // An entry from the authority must chain to the authority's own root. Other sources may also
    // end in the fixture's CA or one of acmeRoots.
    std::vector<pki::Cert> roots = {a->Root};
    if (e.Meta.Source != "authority") {
      roots = {certOf(f.ca), a->Root};
      roots.insert(roots.end(), acmeRoots.begin(), acmeRoots.end());
    }
    // Only the first usage is verified, even for a purpose that has several, and the list must not
    // be empty.
    std::vector<int> usages = pki::usages(e.Meta.Purpose);
    auto verified = pki::verifyChain(e.Leaf, roots, e.Chain, {usages.front()}, now);
    EXPECT_TRUE(verified.ok()) << "cert.pem does not verify with its chain.pem: " << verified.error().Text();
    if (e.KeyPresent) {
      auto key = f.cd.store.Key(e.Name);
      ASSERT_TRUE(key.ok()) << key.error().Text();
      EXPECT_TRUE(pki::KeyMatches(e.Leaf, *key)) << "key.pem does not belong to cert.pem";
    }
  }

  auto listed = f.call("cert.list", "{}");
  ASSERT_TRUE(listed.ok()) << listed.error().Text();
  std::set<std::string> seen;
  for (const auto& ci : listed->at("certificates").as_array()) {
    const std::string name = str(ci.at("name"));
    seen.insert(name);
    if (str(ci.at("source")) != "authority") continue;
    const std::string status = str(ci.at("chain_status"));
    EXPECT_TRUE(status == "trusted" || status == "untrusted-root")
        << name << " has the chain status \"" << status << "\"";
  }
  // The names are in a set, so a duplicate cannot hide a gap: three entries listed as app, app and
  // shop give two names and fail.
  EXPECT_EQ(seen.size(), listing->Entries.size());
  EXPECT_TRUE(listed->at("unreadable").as_array().empty());
}

void CrashBench::checkLists(const std::string& where) {
  auto a = pki::Open(f.cd.authorityDir);
  ASSERT_TRUE(a.ok());
  const revocation::Lists lists{f.cd.revocationDir, f.cd.publicDir};
  if (!fs::exists(fsutil::Join(f.cd.publicDir, "crl"))) return;
  auto described = lists.Describe(*a, "", base::Time::Now());
  ASSERT_TRUE(described.ok()) << "the served lists: " << described.error().Text();
  std::map<int64_t, std::string> numbers;
  for (const auto& info : *described) {
    EXPECT_GT(info.Number, 0) << info.PublicPath << " is not served";
    auto der = fsutil::ReadFile(lists.listPath(info.IssuerID));
    ASSERT_TRUE(der.ok());
    // Within one moment each number may appear once, even if the two lists were byte for byte the
    // same.
    EXPECT_TRUE(numbers.emplace(info.Number, *der).second) << "two lists carry the number " << info.Number;
    if (info.Current) {
      auto current = fsutil::ReadFile(lists.currentPath());
      EXPECT_TRUE(current.ok() && *current == *der) << "crl.der is not the current intermediate's list";
    }
  }
  for (const auto& [n, der] : numbers) {
    // Across the moments of one run a number stays tied to its bytes. If 3 was seen with one list,
    // meeting it again unchanged passes, other bytes under 3 fail, and a first 4 is recorded for
    // the checks that follow.
    auto it = lists_.find(n);
    if (it != lists_.end()) {
      EXPECT_EQ(it->second, der) << "the number " << n << " was given to another list";
    } else {
      lists_.emplace(n, der);
    }
  }
}

void CrashBench::checkIndex(const std::string& where) {
  if (!fs::exists(liveDir())) return;
  // The next sync settles the index wholly.
  ASSERT_FALSE(acmerenewal::syncACMEIndex(liveDir(), f.cd.store, f.cd.revocationDir));
  auto listing = f.cd.store.List();
  ASSERT_TRUE(listing.ok());
  auto revoked = acmerenewal::ReadRevocations(f.cd.revocationDir);
  ASSERT_TRUE(revoked.ok()) << revoked.error().Text();
  const acmerenewal::Wanted wanted = acmerenewal::indexWanted(listing->Entries, *revoked);
  acmerenewal::Wanted have;
  for (const auto& e : fs::directory_iterator(liveDir())) {
    const std::string n = e.path().filename().string();
    EXPECT_FALSE(n.starts_with(".")) << n << " is left in the index";
    if (!e.is_symlink()) continue;
    // Only the last part of the link's target is kept, so a link to a directory ending in /shop is
    // recorded as "shop". Comparing whole maps then catches missing, extra and misdirected links
    // alike.
    have[n] = fs::read_symlink(e.path()).filename().string();
  }
  EXPECT_EQ(have, wanted);
}

}  // namespace tools::certs::testing
