// cert.renew, cert.authority_rollover and cert.root_export_offline: the
// first blocker of each through cert.preflight's branch, and what each does
// to the authority, the store, a real nginx and the files openssl reads.
#include "tools/certs/renew.h"

#include <chrono>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <thread>
#include <unistd.h>

#include <sys/wait.h>

#include <gtest/gtest.h>

#include "host/rcd/names.h"
#include "host/svcrun/svcrun.h"
#include "internal/fsutil/files.h"
#include "internal/fsutil/testing/flushfault.h"
#include "pki/checks.h"
#include "pki/lock.h"
#include "testsupport/nginx.h"
#include "testsupport/programs.h"
#include "tools/certs/authority_rows.h"
#include "tools/certs/preflight.h"
#include "tools/certs/rootoffline.h"
#include "tools/certs/testing/table.h"

// POSIX leaves it to the program to declare this variable. The declaration has to stay outside the
// namespaces, or it would name a different variable. posix_spawn below passes it on, so that flock
// runs with the environment of the test.
extern char** environ;

namespace tools::certs {
namespace {

using testing::argsText;
using testing::Fixture;
using testing::str;

// At 21 characters it lies within the accepted 12 to 1024, so a refusal in a test that uses it has
// another cause. It is also the text searched for in the journal to show that the password does
// not get there.
constexpr const char* kPassword = "correct horse battery";

// googletest makes a new object for each test, so every test has its own authority, store and
// journal. The authority is not made in a SetUp here, because some plan cases need an installation
// without one.
class Authority : public ::testing::Test {
 protected:
  // A failed ASSERT leaves this helper but not the test that called it. The journal is emptied
  // last, so that journal[0] in a test is the line of the tool under test.
  void ensure() {
    auto r = f.call("cert.authority_ensure", "{}");
    ASSERT_TRUE(r.ok()) << r.error().Text();
    f.journal.clear();
  }
  std::string rootKey() const { return f.cd.authorityDir + "/root.key"; }

  Fixture f;
};

// The defaults describe a viable plan on an installation with an authority and its root key; a
// case names just what differs. Designated initializers must follow the order of the members, so a
// new member belongs where the cases can keep that order.
struct PlanCase {
  // Becomes part of the googletest name, so it must be unique within the suite and made of letters
  // and digits.
  std::string name;
  std::string tool;
  boost::json::object args;
  std::string id = {};       // the first blocker; empty for none
  std::string message = {};  // its message, when not empty
  bool authority = true;     // made before planning
  bool rootKey = true;       // root.key left in place
};

class Plans : public Authority, public ::testing::WithParamInterface<PlanCase> {};

// Calls preflight directly on the rows, without a registry. The first blocker alone is pinned;
// others may follow it.
TEST_P(Plans, FirstBlockerThroughPreflight) {
  const PlanCase& c = GetParam();
  if (c.authority) ensure();
  // The key goes after the authority was made, which gives an installation whose root key has
  // left. A case that sets rootKey to false needs authority left true, as otherwise there is no
  // file to unlink and the test stops here.
  if (!c.rootKey) {
    ASSERT_EQ(::unlink(rootKey().c_str()), 0);
  }
  // The parameter is const and shared, so the action is added to a copy.
  boost::json::object args = c.args;
  args["action"] = c.tool;
  auto r = preflight(Rows(f.d, f.cd), argsText(args));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->Viable, c.id.empty());
  if (c.id.empty()) {
    EXPECT_TRUE(r->Blockers.empty()) << r->Blockers[0].Message;
  } else {
    // Must be an ASSERT: the lines after it read element 0.
    ASSERT_FALSE(r->Blockers.empty());
    EXPECT_EQ(r->Blockers[0].ID, c.id);
    if (!c.message.empty()) {
      EXPECT_EQ(r->Blockers[0].Message, c.message);
    }
  }
  // Many cases send confirm true. Even then a preflight leaves no record, neither of a plan it
  // approves nor of one it finds blocked.
  EXPECT_TRUE(f.journal.empty());
}

// dry-run-or-confirm is met from both sides: neither flag for cert.renew, both for the rollover.
// The password cases sit on the limits: 11 and 12 characters at the lower end, 1024 and 1025 bytes
// at the upper.
INSTANTIATE_TEST_SUITE_P(
    Cases, Plans,
    ::testing::Values(
        PlanCase{.name = "RenewDryRun", .tool = "cert.renew", .args = {{"dry_run", true}}},
        PlanCase{.name = "RenewNeitherDryRunNorConfirm", .tool = "cert.renew", .id = "dry-run-or-confirm"},
        PlanCase{.name = "RenewForceWithoutName",
                 .tool = "cert.renew",
                 .args = {{"force", true}, {"confirm", true}},
                 .id = "force-needs-name",
                 .message = "force issues one certificate again; name it"},
        PlanCase{.name = "RenewBadName",
                 .tool = "cert.renew",
                 .args = {{"name", "Web"}, {"confirm", true}},
                 .id = "bad-name"},
        PlanCase{.name = "RenewUnknownName",
                 .tool = "cert.renew",
                 .args = {{"name", "nope"}, {"confirm", true}},
                 .id = "no-such-certificate",
                 .message = "nope is not a certificate this installation's authority keeps; cert.list names them "
                            "(source authority)"},
        PlanCase{.name = "RenewNoAuthority",
                 .tool = "cert.renew",
                 .args = {{"confirm", true}},
                 .id = "no-authority",
                 .message = "this installation has no certificate authority yet; making one was not asked for",
                 .authority = false},
        PlanCase{.name = "RolloverDryRun", .tool = "cert.authority_rollover", .args = {{"dry_run", true}}},
        PlanCase{.name = "RolloverBoth",
                 .tool = "cert.authority_rollover",
                 .args = {{"dry_run", true}, {"confirm", true}},
                 .id = "dry-run-or-confirm"},
        PlanCase{.name = "RolloverNoAuthority",
                 .tool = "cert.authority_rollover",
                 .args = {{"confirm", true}},
                 .id = "no-authority",
                 .authority = false},
        PlanCase{.name = "RolloverWithoutTheRootKey",
                 .tool = "cert.authority_rollover",
                 .args = {{"confirm", true}},
                 .id = "rollover-refused",
                 .rootKey = false},
        PlanCase{.name = "RootExportDryRun",
                 .tool = "cert.root_export_offline",
                 .args = {{"password", kPassword}, {"dry_run", true}}},
        PlanCase{.name = "RootExportElevenCharacters",
                 .tool = "cert.root_export_offline",
                 .args = {{"password", "elevenchars"}, {"confirm", true}},
                 .id = "weak-password",
                 .message = "the password must be 12 to 1024 characters; the file leaves this machine and can be "
                            "guessed at offline"},
        PlanCase{.name = "RootExportTwelveCharacters",
                 .tool = "cert.root_export_offline",
                 .args = {{"password", "twelve chars"}, {"confirm", true}}},
        PlanCase{.name = "RootExport1024Bytes",
                 .tool = "cert.root_export_offline",
                 .args = {{"password", std::string(1024, 'p')}, {"confirm", true}}},
        PlanCase{.name = "RootExport1025Bytes",
                 .tool = "cert.root_export_offline",
                 .args = {{"password", std::string(1025, 'p')}, {"confirm", true}},
                 .id = "weak-password"},
        PlanCase{.name = "RootExport600TwoByteCharacters",
                 .tool = "cert.root_export_offline",
                 .args = {{"password",
                           [] {
                             std::string s;
                             // The two bytes are one character in UTF-8, so the password has 600
                             // characters but 1200 bytes. It is refused, which shows that the
                             // upper limit counts bytes even though the message speaks of
                             // characters.
                             for (int i = 0; i < 600; ++i) s += "\xc3\xa9";
                             return s;
                           }()},
                          {"confirm", true}},
                 .id = "weak-password"},
        PlanCase{.name = "RootExportNoAuthority",
                 .tool = "cert.root_export_offline",
                 .args = {{"password", kPassword}, {"confirm", true}},
                 .id = "no-authority",
                 .message = "this installation has no certificate authority yet",
                 .authority = false},
        PlanCase{.name = "RootExportWithoutTheRootKey",
                 .tool = "cert.root_export_offline",
                 .args = {{"password", kPassword}, {"confirm", true}},
                 .id = "root-key-absent",
                 .message = "the root key is not on this machine already",
                 .rootKey = false}),
    [](const auto& info) { return info.param.name; });

// The stray names are real arguments elsewhere in the group: password belongs to
// cert.root_export_offline, name and force to cert.renew. No authority is made, so the refusal
// does not depend on there being one.
TEST(Preflight, TakesOnlyTheToolsOwnNames) {
  Fixture f;
  for (const auto& [tool, stray] :
       std::vector<std::pair<std::string, std::string>>{{"cert.renew", "password"},
                                                        {"cert.authority_rollover", "name"},
                                                        {"cert.revoke", "force"},
                                                        {"cert.root_export_offline", "serial"}}) {
    auto r = preflight(Rows(f.d, f.cd), argsText({{"action", tool}, {stray, "x"}}));
    ASSERT_FALSE(r.ok()) << tool;
    EXPECT_EQ(r.error().Text(), "arguments: \"" + stray + "\" is not an argument of " + tool +
                                    "; send only the arguments in its input schema");
  }
}

// The stand-in service(8) drives a real nginx serving quorvane-web.
class WithNginx : public Authority {
 protected:
  // The order matters: ensure() writes the quorvane-web certificate and key that the nginx
  // configuration points at, so nginx could not start before it.
  void SetUp() override {
    ensure();
    nginx = std::make_unique<testsupport::Nginx>(f.root.Sub("usr/local/etc/nginx"),
                                                 f.cd.store.path("quorvane-web") + "/fullchain.pem",
                                                 f.cd.store.path("quorvane-web") + "/key.pem");
    f.root.Script("/usr/local/etc/rc.d/nginx", "");
    // The script chooses its branch by service and verb together, as in "nginx:reload". Anything
    // the nginx helper has no branch for prints a message and exits with 1, so an unexpected call
    // shows up as a failed one.
    f.root.Script("/usr/sbin/service", "case \"$1:$2\" in\n" + nginx->ServiceCases() +
                                           "*) echo \"no stand-in for $1 $2\"; exit 1 ;;\n"
                                           "esac");
    std::string out;
    ASSERT_TRUE(nginx->Start(&out)) << out;
    // From here a reload runs the script above and looks for rc.d scripts under the root of the
    // fixture, not those of the host. Tests call f.certs() after this, so they get the new runner.
    f.d.runner = std::make_shared<svcrun::Program>(svcrun::ProgramSettings{
        .Path = f.root.Sub("usr/sbin/service"), .Dirs = {f.root.Sub("usr/local/etc/rc.d")}});
  }
  // What nginx serves once it has taken want up (it reloads in the
  // background), or what it serves after a bounded wait.
  std::string served(const std::string& want) {
    std::string got, out;
    // At most 200 rounds of 50 ms, so about ten seconds. On a timeout the last fingerprint seen is
    // returned and not an error, so the comparison in the test shows what was still being served.
    for (int i = 0; i < 200 && got != want; ++i) {
      got = nginx->Served(&out);
      if (got != want) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return got;
  }

  // Made in SetUp, once the files it needs exist. As a member of the derived class it is destroyed
  // before f, and so before the directory tree it works in.
  std::unique_ptr<testsupport::Nginx> nginx;
};

// Follows one forced renewal through the reply, the store, the running server and the journal.
TEST_F(WithNginx, ForcedRenewalKeepsTheKeyAndReloadsNginx) {
  auto before = f.cd.store.Get("quorvane-web");
  ASSERT_TRUE(before.ok());
  // The null context carries no caller, which is why the journal line says by="unidentified".
  auto r =
      renew(f.certs(), nullptr, certcore::p2Args{.Name = "quorvane-web", .Force = true, .Confirm = true});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  // The authority keeps two service certificates, as the dry run in the next test shows. Naming
  // one must leave the other alone, even with force.
  ASSERT_EQ(r->Renewals.size(), 1u);
  EXPECT_EQ(r->Renewals[0].Action, "renewed");
  ASSERT_EQ(r->Reloads.size(), 1u);
  EXPECT_EQ(r->Reloads[0].Service + ":" + r->Reloads[0].Result, "nginx:reloaded");
  EXPECT_TRUE(r->ACME.empty());

  auto after = f.cd.store.Get("quorvane-web");
  ASSERT_TRUE(after.ok());
  // A new fingerprint together with an equal public key is what tells a renewal that keeps the key
  // from one that makes a new one.
  EXPECT_NE(pki::Fingerprint(after->Leaf), pki::Fingerprint(before->Leaf));
  // EVP_PKEY_eq gives 1 for equal keys, 0 for different ones and a negative number when it cannot
  // compare them, so the result is held against 1 and not just tested for being nonzero.
  EXPECT_EQ(pki::PublicKey(after->Leaf).get() != nullptr &&
                EVP_PKEY_eq(pki::PublicKey(after->Leaf).get(), pki::PublicKey(before->Leaf).get()) == 1,
            true);
  // A reported reload does not prove that the new certificate is in use, so the server itself is
  // asked.
  EXPECT_EQ(served(pki::Fingerprint(after->Leaf)), pki::Fingerprint(after->Leaf));
  ASSERT_EQ(f.journal.size(), 1u);
  // acme= is followed by nothing because no ACME entry took part; acmeJournal writes the field
  // even for an empty list.
  EXPECT_NE(f.journal[0].find("tool=cert.renew target=\"quorvane-web\" by=\"unidentified\" outcome=done "
                              "renewed=quorvane-web reloads=nginx:reloaded acme= detail=\"\""),
            std::string::npos)
      << f.journal[0];
}

// A dry run neither waits for the authority lock nor writes, even while
// another program holds it with flock(1).
TEST_F(WithNginx, ADryRunAnswersWhileFlockHoldsTheLock) {
  // The lock file lies beside the authority directory and not in it: root.key is under
  // pki/authority, this one directly under pki.
  const std::string lock = f.root.Sub("var/db/quorvane/pki/.lock");
  std::vector<std::string> argv{testsupport::Program("flock"), lock, "/bin/sleep", "600"};
  // posix_spawn wants an array of pointers ended by a null. They point into the strings of argv,
  // which must therefore not change before the call.
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_t pid = 0;
  // flock runs sleep as its child: both go in a process group of their own,
  // ended together, and neither holds the test's output open.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 asks for a new group numbered like the child, so the kill of -pid further down reaches
  // flock and its sleep together.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Output goes to /dev/null first and then descriptor 2 is made a copy of 1. The actions run in
  // the order they were added; the other way round, errors would still go to the test's own
  // output.
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  // posix_spawn returns its error number and does not set errno. The result is kept so that both
  // objects are destroyed before the ASSERT can leave the test.
  const int spawned = posix_spawn(&pid, cargv[0], &fa, &attr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ASSERT_EQ(spawned, 0);
  bool held = false;
  // flock needs a moment to start. The probe does not wait, so its failure means the lock is
  // taken; up to 400 rounds of 25 ms allow about ten seconds.
  for (int i = 0; i < 400 && !held; ++i) {
    held = !pki::Lock(f.cd.authorityDir, std::chrono::milliseconds(0)).ok();
    if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // Fresh certificates are not due by themselves. A different host name gives the run something to
  // renew without force, and the two "renewed" rows below depend on that.
  f.cd.hostname = [] { return std::string("box2"); };
  auto dry = renew(f.certs(), nullptr, certcore::p2Args{.DryRun = true});
  f.cd.authorityLockWait = std::chrono::milliseconds(200);
  // The same renewal with confirm needs the lock, so it gives up after the 200 ms set above. The
  // pair shows that the dry run got through because it takes no lock, not because the lock was
  // free.
  auto real = renew(f.certs(), nullptr, certcore::p2Args{.Confirm = true});
  ::kill(-pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);

  // The checks come after the kill and the wait, since a failed ASSERT leaves the test at once and
  // would leave sleep running for up to 600 seconds.
  ASSERT_TRUE(held) << "flock never took the lock";
  ASSERT_TRUE(dry.ok()) << dry.error().Text();
  ASSERT_EQ(dry->Renewals.size(), 2u);
  EXPECT_EQ(dry->Renewals[0].Action, "renewed");
  ASSERT_EQ(dry->Reloads.size(), 1u);
  EXPECT_EQ(dry->Reloads[0].Result, "would-reload");
  EXPECT_TRUE(dry->ACME.empty());
  ASSERT_FALSE(real.ok());
  // The path of the lock follows in the message, so just the beginning is compared.
  EXPECT_TRUE(real.error().Text().starts_with("the certificate authority is busy with another change (lock "))
      << real.error().Text();
  // One line for two calls: the dry run leaves none, and the failed run is recorded under "all"
  // because it named no certificate.
  ASSERT_EQ(f.journal.size(), 1u);
  EXPECT_NE(f.journal[0].find("target=\"all\" by=\"unidentified\" outcome=failed detail="), std::string::npos)
      << f.journal[0];
}

TEST_F(Authority, RolloverRetiresTheIntermediateAndServesTwoLists) {
  ensure();
  // Opened before the rollover and kept, so that the old intermediate can still be compared once
  // the directory holds the new one.
  auto old = pki::Open(f.cd.authorityDir);
  ASSERT_TRUE(old.ok());
  const std::string oldID = pki::IssuerID(old->Intermediate);

  auto dry = rollover(f.certs(), nullptr, certcore::p2Args{.DryRun = true});
  ASSERT_TRUE(dry.ok()) << dry.error().Text();
  EXPECT_EQ(dry->Previous.SHA256, pki::Fingerprint(old->Intermediate));
  EXPECT_FALSE(dry->Intermediate.Subject.empty());
  // subjectText adds organization, unit and common name in that order, and the text form shows
  // them last first, so it begins with CN.
  EXPECT_TRUE(dry->Intermediate.Subject.starts_with("CN=" + dry->Intermediate.CommonName + ",OU="))
      << dry->Intermediate.Subject;
  EXPECT_FALSE(dry->Intermediate.NotAfter.IsZero());
  // No certificate has been made yet, so there is nothing to take a fingerprint or names from. The
  // dry run fills in the subject, the common name and the end date from the plan.
  EXPECT_TRUE(dry->Intermediate.SHA256.empty());
  EXPECT_TRUE(dry->Intermediate.Names.empty());
  EXPECT_NE(dry->OverlapUntil, "");
  EXPECT_TRUE(f.journal.empty());

  auto r = rollover(f.certs(), nullptr, certcore::p2Args{.Confirm = true});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_TRUE(fsutil::Exists(f.cd.authorityDir + "/retired/" + oldID));
  EXPECT_EQ(r->Previous.SHA256, pki::Fingerprint(old->Intermediate));
  // Read again from disk, so the reply is checked against what was really stored.
  auto now = pki::Open(f.cd.authorityDir);
  ASSERT_TRUE(now.ok());
  EXPECT_EQ(r->Intermediate.SHA256, pki::Fingerprint(now->Intermediate));
  // A rollover renews both service certificates although neither was due, and the check on
  // quorvane-web shows that the new intermediate signed it.
  ASSERT_EQ(r->Renewals.size(), 2u);
  for (const auto& s : r->Renewals) EXPECT_EQ(s.Action, "renewed") << s.Entry;
  EXPECT_TRUE(pki::SignedBy(f.cd.store.Get("quorvane-web")->Leaf, now->Intermediate));

  auto crl = f.call("cert.crl", "{}");
  ASSERT_TRUE(crl.ok()) << crl.error().Text();
  const auto& lists = crl->at("lists").as_array();
  // The retired intermediate still has a list of its own, since certificates it signed can be in
  // use during the overlap. The current issuer comes first.
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[0].at("current"), true);
  EXPECT_EQ(str(lists[0].at("issuer_sha256")), r->Intermediate.SHA256);
  EXPECT_EQ(lists[1].at("current"), false);
  EXPECT_EQ(str(lists[1].at("issuer_sha256")), r->Previous.SHA256);
  EXPECT_NE(lists[1].at("number"), 0);

  // cert.crl adds no line. reloads= is empty here because this fixture, unlike WithNginx, sets up
  // no service to reload.
  ASSERT_EQ(f.journal.size(), 1u);
  EXPECT_NE(
      f.journal[0].find("tool=cert.authority_rollover target=\"authority\" by=\"unidentified\" outcome=done "
                        "intermediate=" +
                        r->Intermediate.SHA256 + " previous=" + r->Previous.SHA256 +
                        " renewed=quorvane-web,quorvane-agents reloads= detail="),
      std::string::npos)
      << f.journal[0];
}

TEST_F(Authority, RootExportDryRunChangesNothing) {
  ensure();
  auto r = f.call("cert.root_export_offline", argsText({{"password", kPassword}, {"dry_run", true}}));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_TRUE(str(r->at("would")).starts_with("return the root ")) << r->at("would");
  // In a dry run the fields that would carry the file are present but empty, while root_sha256
  // already names the root concerned.
  EXPECT_EQ(str(r->at("filename")), "");
  EXPECT_EQ(str(r->at("base64")), "");
  EXPECT_EQ(str(r->at("sha256")), "");
  EXPECT_EQ(r->at("root_key_removed"), false);
  EXPECT_EQ(str(r->at("root_sha256")), pki::Fingerprint(pki::Open(f.cd.authorityDir)->Root));
  ASSERT_EQ(r->at("warnings").as_array().size(), 2u);
  EXPECT_EQ(str(r->at("warnings").at(0).at("id")), "root-key-leaves");
  EXPECT_EQ(str(r->at("warnings").at(1).at("message")),
            "a ZFS snapshot or boot environment taken before now still holds " + rootKey() +
                "; destroy those that do, or the key has not left");
  EXPECT_TRUE(fsutil::Exists(rootKey()));

  // The same weak password is refused in both modes, but the journal gets a line just for the call
  // with confirm: asking what would happen is not recorded.
  auto weakDry = f.call("cert.root_export_offline", R"({"password":"short","dry_run":true})");
  ASSERT_FALSE(weakDry.ok());
  EXPECT_TRUE(weakDry.error().Text().starts_with("refused: the password must be 12 to 1024 characters"));
  EXPECT_TRUE(f.journal.empty());
  auto weak = f.call("cert.root_export_offline", R"({"password":"short","confirm":true})");
  ASSERT_FALSE(weak.ok());
  ASSERT_EQ(f.journal.size(), 1u);
  EXPECT_NE(f.journal[0].find("target=\"root\" by=\"unidentified\" outcome=refused"), std::string::npos);
}

TEST_F(Authority, RootExportLeavesTheKeyOnlyInTheFile) {
  ensure();
  auto r = f.call("cert.root_export_offline", argsText({{"password", kPassword}, {"confirm", true}}));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_FALSE(fsutil::Exists(rootKey()));
  EXPECT_EQ(r->at("root_key_removed"), true);
  const std::string rootFP = pki::Fingerprint(pki::Open(f.cd.authorityDir)->Root);
  std::string hex;
  // Eleven characters of the fingerprint are four bytes and three colons, so "AB:CD:EF:01" gives
  // "abcdef01". The cast is needed because tolower is undefined for negative values other than
  // EOF.
  for (char ch : rootFP.substr(0, 11)) {
    if (ch != ':') hex += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  }
  EXPECT_EQ(str(r->at("filename")), "quorvane-root-" + hex + ".p12");
  EXPECT_EQ(str(r->at("content_type")), "application/x-pkcs12");

  const std::string p12 = f.work() + "/root.p12";
  f.sh("echo '" + str(r->at("base64")) + "' | base64 -d > " + p12);
  // The reply gives the sum in upper case without colons, so the output of sha256sum is turned to
  // upper case. The newline added in the comparison is the one the shell command prints.
  const std::string sum = f.sh("sha256sum " + p12 + " | cut -d' ' -f1 | tr a-f A-F");
  EXPECT_EQ(sum, str(r->at("sha256")) + "\n");
  // Comparing the public half of the exported key with that of root.crt proves that the file opens
  // with the password and holds the key of this root. root.crt stays on the machine; just the key
  // leaves.
  const std::string fromFile =
      f.sh("openssl pkcs12 -in " + p12 + " -nodes -nocerts -passin 'pass:" + std::string(kPassword) +
           "' | openssl pkey -pubout");
  const std::string fromRoot = f.sh("openssl x509 -in " + f.cd.authorityDir + "/root.crt -noout -pubkey");
  EXPECT_EQ(fromFile, fromRoot);
  ASSERT_EQ(f.journal.size(), 1u);
  EXPECT_NE(f.journal[0].find(
                "tool=cert.root_export_offline target=\"root\" by=\"unidentified\" outcome=done root=" +
                rootFP + " file_sha256=" + str(r->at("sha256")) + " root_key_removed=true detail=\"\""),
            std::string::npos)
      << f.journal[0];
  EXPECT_EQ(f.journal[0].find(kPassword), std::string::npos);

  // A second export has no key left to hand out, and a rollover cannot sign a new intermediate
  // without it, so both are refused.
  auto again = f.call("cert.root_export_offline", argsText({{"password", kPassword}, {"confirm", true}}));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Text(), "refused: the root key is not on this machine already");
  auto roll = f.call("cert.authority_rollover", R"({"confirm":true})");
  ASSERT_FALSE(roll.ok());
  auto* refusal = rcd::AsRefusal(roll.error());
  // Checked before the pointer is used: AsRefusal gives null for an error that is not a refusal.
  ASSERT_NE(refusal, nullptr) << roll.error().Text();
  EXPECT_EQ(refusal->ID, "rollover-refused");
}

// Once root.key is removed the file is its only copy: a flush of the
// authority directory that fails after the removal is a warning in the
// reply, never a failure that keeps the file back.
TEST_F(Authority, RootExportHandsBackTheFileWhenTheFlushAfterTheRemovalFails) {
  ensure();
  // Set after ensure(), so that making the authority is not affected, and limited to the authority
  // directory.
  fsutil::testing::DirFlushFault fault(1, f.cd.authorityDir);
  auto r = f.call("cert.root_export_offline", argsText({{"password", kPassword}, {"confirm", true}}));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_FALSE(fsutil::Exists(rootKey()));
  EXPECT_EQ(r->at("root_key_removed"), true);
  EXPECT_FALSE(str(r->at("base64")).empty());
  const std::string warning = "the change was made, but the directory " + f.cd.authorityDir +
                              " could not be flushed to disk: input/output error; it may not survive a crash";
  const auto& warnings = r->at("warnings").as_array();
  ASSERT_FALSE(warnings.empty());
  // The warnings known from the plan come first and what went wrong during the run is added after
  // them, so this one is the last.
  EXPECT_EQ(str(warnings.back().at("id")), "unflushed");
  EXPECT_EQ(str(warnings.back().at("message")), warning);
  ASSERT_EQ(f.journal.size(), 1u);
  // The outcome stays done, as the key has in fact been removed; the same warning text goes into
  // detail.
  EXPECT_NE(f.journal[0].find("outcome=done"), std::string::npos) << f.journal[0];
  EXPECT_NE(f.journal[0].find("detail=\"" + warning + "\""), std::string::npos) << f.journal[0];

  const std::string p12 = f.work() + "/root.p12";
  f.sh("echo '" + str(r->at("base64")) + "' | base64 -d > " + p12);
  // A reply that succeeds is not enough, as the file is now the one copy of the key. It must still
  // open and match root.crt.
  const std::string fromFile =
      f.sh("openssl pkcs12 -in " + p12 + " -nodes -nocerts -passin 'pass:" + std::string(kPassword) +
           "' | openssl pkey -pubout");
  EXPECT_EQ(fromFile, f.sh("openssl x509 -in " + f.cd.authorityDir + "/root.crt -noout -pubkey"));
}

TEST_F(Authority, ARootKeyThatIsNotTheRootsIsNeverRemoved) {
  ensure();
  auto authority = pki::Open(f.cd.authorityDir);
  ASSERT_TRUE(authority.ok());
  // Puts the key of an unrelated certificate in place of the root's. The authority was opened
  // before the swap, so rootFile has to find the mismatch itself, from the file as it is now.
  f.root.File("/var/db/quorvane/pki/authority/root.key", f.leaf.KeyPEM(), 0600);
  auto file = rootFile(*authority, kPassword);
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().Text(), "root.key does not belong to the root; nothing is removed");
  // The check must come before the removal: a wrong key would otherwise be deleted and the
  // exported file would be useless for the root.
  EXPECT_TRUE(fsutil::Exists(rootKey()));
}

}  // namespace
}  // namespace tools::certs
