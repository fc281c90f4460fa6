// trust.distrust and trust.undistrust through their registered handlers on a
// fake root whose trust store holds one base-system anchor, checked with
// openssl verify against the hashed directory. And the four trust store
// tools with each directory flush failing in turn.
#include "tools/certs/distrust.h"

#include <cstdio>

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include "internal/fsutil/files.h"
#include "internal/fsutil/testing/flushfault.h"
#include "tools/certs/testing/table.h"

namespace tools::certs {
namespace {

using testing::argsText;
using testing::Fixture;
using testing::str;

// Drives the trust store tools on a seeded fake root and compares what they answer with what they
// leave behind. Each test starts from a fresh Fixture, makes tool calls with JSON arguments, then
// reads the reply, the journal lines and the store itself, through openssl or trust.list. call()
// serves calls expected to succeed, while expected refusals and failures go through f.call so that
// the error can be examined. Journal lines and store changes pile up within a test, so the order
// of calls matters, and tests that loop clear the journal between rounds.
class Distrust : public ::testing::Test {
 protected:
  // A fatal assertion here makes gtest skip the test body, so no test runs with an empty fp or a
  // half-seeded store.
  void SetUp() override {
    // The base system ships f.ca: its source, its hashed copy and its block.
    auto cert = truststore::Certificate::FromDER(f.ca.DER());
    ASSERT_TRUE(cert.ok());
    fp = truststore::Fingerprint(*cert);
    auto hash = truststore::SubjectHash(cert->RawSubject());
    ASSERT_TRUE(hash.ok());
    f.root.File("/usr/share/certs/trusted/test-root.pem", f.ca.PEM());
    // openssl looks up an issuer under -CApath by file name, the subject's hash plus a sequence
    // number. Under another name verifies() would not find this anchor; .0 is the first
    // certificate with that hash.
    f.root.File("/etc/ssl/certs/" + *hash + ".0", f.ca.PEM());
    f.root.File("/etc/ssl/cert.pem", f.ca.PEM());
    f.root.File("/work/leaf.pem", f.leaf.PEM());
    f.root.File("/work/inter.pem", f.inter.PEM());
  }
  // Whether openssl verifies the leaf against the hashed directory.
  bool verifies() {
    // The shell turns the exit status into a word because f.sh hands back output. inter.pem goes
    // in as -untrusted: it helps to build the chain but cannot end it, so a root must still be
    // found. An openssl that cannot run at all also reads as "no".
    std::string out =
        f.sh("openssl verify -CApath " + f.root.path() +
             "/etc/ssl/certs -untrusted inter.pem leaf.pem >/dev/null 2>&1 && echo yes || echo no");
    return out == "yes\n";
  }
  // For calls that must succeed. It reports a failure without ending the test, as a method that
  // returns a value cannot use ASSERT, and then returns a JSON null. The error text is only
  // evaluated when the expectation fails, so r.error() is not touched on success.
  boost::json::value call(const std::string& tool, const boost::json::object& args) {
    auto r = f.call(tool, argsText(args));
    EXPECT_TRUE(r.ok()) << tool << ": " << r.error().Text();
    return r.ok() ? *r : boost::json::value();
  }
  Fixture f;
  std::string fp;
};

TEST_F(Distrust, ABaseAnchorOffTheListAndBackOn) {
  ASSERT_TRUE(verifies());
  // The dry run comes first, while the anchor is still trusted, so that the checks after it can
  // show that nothing moved.
  auto dry = call("trust.distrust", {{"fingerprint", fp}, {"dry_run", true}});
  EXPECT_EQ(dry.at("change").at("written").as_array().size(), 0u);
  EXPECT_TRUE(verifies());
  const std::string would = str(dry.at("would"));
  // Only the start and the end of the sentence are compared; the files removed in between are left
  // open.
  EXPECT_TRUE(would.starts_with("distrust CN=Test Root (" + fp + "): remove its block from " + f.root.path() +
                                "/etc/ssl/cert.pem, remove "))
      << would;
  EXPECT_TRUE(would.ends_with("/etc/ssl/untrusted; nothing else in the trust store changes")) << would;

  auto done = call("trust.distrust", {{"fingerprint", fp}, {"confirm", true}});
  EXPECT_EQ(done.at("retrusted"), false);
  EXPECT_EQ(done.at("change").at("bundle_changed"), true);
  EXPECT_FALSE(verifies());
  // Two calls but one journal line: the dry run left none.
  ASSERT_EQ(f.journal.size(), 1u);
  // The target is cut to 80 characters, while sha256= carries the whole fingerprint.
  EXPECT_NE(f.journal[0].find("tool=trust.distrust target=\"" + fp.substr(0, 80) +
                              "\" by=\"unidentified\" outcome=done sha256=" + fp + " detail=\"\""),
            std::string::npos)
      << f.journal[0];
  // A second distrust of the same anchor has to be refused, hence f.call and not call().
  auto again = f.call("trust.distrust", argsText({{"fingerprint", fp}, {"confirm", true}}));
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().Text().starts_with("refused: ")) << again.error().Text();

  auto back = call("trust.undistrust", {{"fingerprint", fp}, {"confirm", true}});
  // True because the base system's own source for f.ca is still in place. Compare the authority
  // that no source ships, further down, where the same field is false.
  EXPECT_EQ(back.at("retrusted"), true);
  // The same id ties the undoing to the entry the distrust made.
  EXPECT_EQ(back.at("id"), done.at("id"));
  EXPECT_TRUE(verifies());
}

// A flush that fails before a change's commit point (a directory's or a
// file's) fails the tool, saying nothing was changed, and the journal says
// "failed"; a directory's after it gives the whole reply with an
// "unflushed" warning, and the journal says "done" with that sentence. The
// list then shows what the reply said, and so it does after the next
// start's settle, which leaves no hidden file in the store.
TEST_F(Distrust, AFailedFlushFailsTheToolOrWarnsInItsReply) {
  // An authority the base system does not ship, so that trust.add and trust.remove have something
  // of their own to work on.
  auto other = testsupport::Issue({.subject = {{"CN", "Other Root"}}, .serial = 9, .ca = true});
  const boost::json::object add = {{"name", "other"}, {"pem", other.PEM()}};
  // trust.remove is confirmed by repeating the name, where the distrust tools take true.
  const boost::json::object remove = {{"name", "other"}, {"confirm", "other"}};
  const boost::json::object byFP = {{"fingerprint", fp}, {"confirm", true}};
  struct Step {
    std::string tool;
    boost::json::object args;
  };
  struct ToolCase {
    Step before;  // made without a fault; no tool when empty
    Step act;
    Step back;  // undoes act once it was made
    bool trustedAfter;  // whether trust.list trusts the authority after act
    // The common name that trusted() looks for in trust.list.
    std::string cn;
  };
  // Two pairs, each a change and its reverse. All rows share one store, so each begins where the
  // last one ended: row one adds Other Root and back removes it, so row two has to add it again in
  // before. Row three ends with Test Root trusted, which lets row four distrust it first and then
  // test the undistrust.
  const ToolCase cases[] = {
      {{}, {"trust.add", add}, {"trust.remove", remove}, true, "Other Root"},
      {{"trust.add", add}, {"trust.remove", remove}, {"trust.add", add}, false, "Other Root"},
      {{}, {"trust.distrust", byFP}, {"trust.undistrust", byFP}, false, "Test Root"},
      {{"trust.distrust", byFP}, {"trust.undistrust", byFP}, {"trust.distrust", byFP}, true, "Test Root"},
  };
  // Reads the state through trust.list rather than from the reply under test, so that the two can
  // be held against each other.
  auto trusted = [&](const std::string& cn) {
    auto list = f.call("trust.list", "");
    EXPECT_TRUE(list.ok());
    if (!list.ok()) return false;
    for (const auto& a : list->at("trusted").as_array()) {
      if (str(a.at("certificate").at("common_name")) == cn) return true;
    }
    return false;
  };
  // The "unflushed" warning's sentence, or "" when the reply has none.
  auto unflushed = [](const boost::json::value& reply) {
    // A reply without warnings may lack the key altogether, and if_contains then gives null where
    // at() would throw.
    const auto* warnings = reply.as_object().if_contains("warnings");
    if (warnings == nullptr) return std::string();
    for (const auto& w : warnings->as_array()) {
      if (str(w.at("id")) == "unflushed") return str(w.at("message"));
    }
    return std::string();
  };
  // The hidden names in the store's directories.
  auto hidden = [&] {
    std::vector<std::string> out;
    for (const char* dir : {"etc/ssl", "etc/ssl/certs", "etc/ssl/untrusted", "usr/local/share",
                            "usr/local/share/certs", "usr/local/share/certs/untrusted"}) {
      for (auto& n : testsupport::HiddenNames(f.root.Sub(dir))) out.push_back(std::string(dir) + "/" + n);
    }
    return out;
  };
  for (const auto& c : cases) {
    if (!c.before.tool.empty()) call(c.before.tool, c.before.args);
    // First the directory flushes, then the file flushes, each counted from 1 on its own.
    for (const bool files : {false, true}) {
      int failed = 0, warned = 0;
      // Fails the first flush, then the second, and so on, until the tool makes fewer flushes than
      // nth. With three flushes, rounds 1 to 3 each meet the fault, and round 4 runs without one
      // and ends the loop. No number of flushes is written down here, so a change to the tool does
      // not break the loop.
      for (int nth = 1;; ++nth) {
        SCOPED_TRACE(c.act.tool + " with " + (files ? "file" : "directory") + " flush " + std::to_string(nth) +
                     " failing");
        // Drops the lines of before, back and the last round, so that the journal's last line
        // belongs to the call under test.
        f.journal.clear();
        // Result needs a value at its declaration; both branches below overwrite it.
        base::Result<boost::json::value> r = base::Error::New("not called");
        int counted = 0;
        if (files) {
          // The fault object lives only to the end of this block, so the count is taken inside it,
          // and the checks and the undoing below run outside its scope.
          fsutil::testing::FileFlushFault fault(nth);
          r = f.call(c.act.tool, argsText(c.act.args));
          counted = fsutil::testing::FailFileFlush(0);
        } else {
          fsutil::testing::DirFlushFault fault(nth);
          r = f.call(c.act.tool, argsText(c.act.args));
          counted = fsutil::testing::FailDirFlush(0);
        }
        // The fault was never reached, so this was an ordinary run: it must succeed without a
        // warning. The change is then undone to leave the store as this loop found it.
        if (counted < nth) {
          EXPECT_TRUE(r.ok()) << r.error().Text();
          EXPECT_EQ(unflushed(*r), "");
          if (r.ok()) call(c.back.tool, c.back.args);
          break;
        }
        ASSERT_FALSE(f.journal.empty());
        const std::string& line = f.journal.back();
        if (!r.ok()) {
          ++failed;
          EXPECT_TRUE(r.error().Text().ends_with(": input/output error; nothing was changed; check the disk and repeat the call"))
              << r.error().Text();
          EXPECT_NE(line.find("outcome=failed"), std::string::npos) << line;
          // The opposite of trustedAfter is the state before act, so a failed call must have left
          // the authority as it was.
          EXPECT_EQ(trusted(c.cn), !c.trustedAfter) << "a failed change is in place";
        } else {
          ++warned;
          const std::string said = unflushed(*r);
          EXPECT_TRUE(said.ends_with("; it may not survive a crash")) << said;
          EXPECT_NE(line.find("outcome=done"), std::string::npos) << line;
          EXPECT_NE(line.find(said), std::string::npos) << line;
          // At least one of the two lists must have an entry. Which one depends on the tool, so
          // neither is required by itself.
          EXPECT_FALSE(r->at("change").at("written").as_array().empty() &&
                       r->at("change").at("removed").as_array().empty())
              << "the whole reply";
          EXPECT_EQ(trusted(c.cn), c.trustedAfter) << "a change answered as made is not in place";
        }
        // The next start.
        EXPECT_FALSE(f.cd.trust.Settle());
        EXPECT_EQ(hidden(), std::vector<std::string>{});
        // Asked again after Settle, which must neither finish a failed change nor take back one
        // that was answered as made.
        EXPECT_EQ(trusted(c.cn), r.ok() ? c.trustedAfter : !c.trustedAfter);
        // Only a change that was made needs undoing. After a failure the store is already in its
        // starting state, and the next round can run act at once.
        if (r.ok()) call(c.back.tool, c.back.args);
      }
      // Keeps the loop from passing without testing anything: at least one fault must have struck
      // before the commit point.
      EXPECT_GT(failed, 0) << c.act.tool;
      if (files) {
        EXPECT_EQ(warned, 0) << c.act.tool << ": every file is written before the commit point";
      } else {
        // Directory flushes must fall on both sides of the commit point, so the rounds have to
        // give failures as well as warnings.
        EXPECT_GT(warned, 0) << c.act.tool;
      }
    }
  }
}

TEST_F(Distrust, AnAuthorityTrustedNowhereIsListedAndTakenOffAgain) {
  auto other = testsupport::Issue({.subject = {{"CN", "Elsewhere Root"}}, .serial = 7, .ca = true});
  auto dry = call("trust.distrust", {{"pem", other.PEM()}, {"dry_run", true}});
  // Trusted nowhere is a warning and not a blocker: the call goes ahead, and an authority can be
  // distrusted before it ever turns up.
  ASSERT_EQ(dry.at("warnings").as_array().size(), 1u);
  EXPECT_EQ(dry.at("warnings").at(0).at("id"), "not-trusted-now");
  const std::string would = str(dry.at("would"));
  EXPECT_EQ(would.find("remove"), std::string::npos) << would;  // only the two writes
  // Only the beginning of the file name is fixed here; what follows the prefix is left open.
  EXPECT_NE(would.find(": write " + f.root.path() + "/usr/local/share/certs/untrusted/quorvane-untrust-"),
            std::string::npos)
      << would;
  auto done = call("trust.distrust", {{"pem", other.PEM()}, {"confirm", true}});
  // The journal names the kind of target, not the PEM text that was sent. The single line again
  // belongs to the confirmed call alone.
  ASSERT_EQ(f.journal.size(), 1u);
  EXPECT_NE(f.journal[0].find("target=\"pem\""), std::string::npos) << f.journal[0];
  // The test never worked out this fingerprint, so it takes it from the reply to address the same
  // authority in the undistrust.
  const std::string fpOther = str(done.at("anchor").at("sha256"));
  auto back = call("trust.undistrust", {{"fingerprint", fpOther}, {"dry_run", true}});
  EXPECT_EQ(back.at("retrusted"), false);
  EXPECT_TRUE(str(back.at("would"))
                  .ends_with("it stays untrusted by nothing and trusted by nothing: no source here ships it; "
                             "trust.add it to trust it"))
      << str(back.at("would"));
}

// Sends each row through cert.preflight and then through the tool itself, and requires both to
// give the same first blocker. Only the first is compared, so a row's arguments may well raise
// others behind it.
TEST_F(Distrust, PlanTable) {
  struct Case {
    std::string name;
    std::string action;
    boost::json::object args;
    // The id of the first blocker, which makes the order of the planner's checks part of what is
    // tested.
    std::string id;
    std::string message;  // empty: not compared
  };
  // As long as a SHA-256 in hex but matching no certificate here, so the row gets as far as the
  // lookup and ends in not-found.
  const std::string other = std::string(64, 'a');
  const std::vector<Case> cases{
      {"two-targets",
       "trust.distrust",
       {{"name", "x"}, {"fingerprint", "ab"}, {"dry_run", true}},
       "one-of-name-fingerprint-pem",
       "send exactly one of name, fingerprint and pem"},
      {"no-target", "trust.distrust", {{"dry_run", true}}, "one-of-name-fingerprint-pem", ""},
      {"neither-dry-nor-confirm", "trust.distrust", {{"fingerprint", "ab"}}, "dry-run-or-confirm", ""},
      {"not-added", "trust.distrust", {{"name", "nope"}, {"dry_run", true}}, "not-added-here", ""},
      {"unknown-fingerprint", "trust.distrust", {{"fingerprint", other}, {"dry_run", true}}, "not-found", ""},
      {"junk-pem", "trust.distrust", {{"pem", "junk"}, {"dry_run", true}}, "unreadable", ""},
      {"pem-with-key",
       "trust.distrust",
       {{"pem", f.leaf.PEM() + f.leaf.KeyPEM()}, {"dry_run", true}},
       "one-certificate",
       "send one certificate and no key (1 certificates, key true)"},
      {"leaf-not-authority", "trust.distrust", {{"pem", f.leaf.PEM()}, {"dry_run", true}}, "refused", ""},
      {"never-distrusted",
       "trust.undistrust",
       {{"fingerprint", fp}, {"dry_run", true}},
       "not-distrusted-here",
       ""},
  };
  for (const auto& c : cases) {
    f.journal.clear();
    // preflight needs to be told which tool is meant; the tool is later called with c.args as they
    // stand.
    boost::json::object pre = c.args;
    pre["action"] = c.action;
    auto p = call("cert.preflight", pre);
    ASSERT_TRUE(p.is_object()) << c.name;
    EXPECT_EQ(p.at("viable"), false) << c.name;
    ASSERT_FALSE(p.at("blockers").as_array().empty()) << c.name;
    EXPECT_EQ(str(p.at("blockers").at(0).at("id")), c.id)
        << c.name << ": " << str(p.at("blockers").at(0).at("message"));
    if (!c.message.empty()) {
      EXPECT_EQ(str(p.at("blockers").at(0).at("message")), c.message) << c.name;
    }
    // Preflight leaves no journal line, whatever it finds. This also lets the count below belong
    // to the tool's call alone.
    EXPECT_TRUE(f.journal.empty()) << c.name;
    // The tool refuses with the same first blocker, dry run or not, and says so.
    auto r = f.call(c.action, argsText(c.args));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().Text(), "refused: " + str(p.at("blockers").at(0).at("message"))) << c.name;
    ASSERT_EQ(f.journal.size(), 1u) << c.name;
    EXPECT_NE(f.journal[0].find("outcome=refused"), std::string::npos) << c.name;
  }
  // trust.distrust accepts a name, but trust.undistrust does not, and it says which argument is
  // wrong.
  auto stray = f.call("trust.undistrust", argsText({{"fingerprint", fp}, {"name", "x"}, {"dry_run", true}}));
  ASSERT_FALSE(stray.ok());
  EXPECT_NE(stray.error().Text().find(R"("name" is not an argument of this tool)"), std::string::npos)
      << stray.error().Text();
}

// Lets the installation make its own authority, then offers that root for distrust. Even the dry
// run is refused, so the rule lies in the plan and not only in the deed.
TEST_F(Distrust, TheInstallationRootIsNeverDistrusted) {
  ASSERT_TRUE(f.call("cert.authority_ensure", "{}").ok());
  auto root = fsutil::ReadFile(f.cd.authorityDir + "/root.crt");
  ASSERT_TRUE(root.ok());
  auto r = f.call("trust.distrust", argsText({{"pem", *root}, {"dry_run", true}}));
  ASSERT_FALSE(r.ok());
  auto p = call("cert.preflight", {{"action", "trust.distrust"}, {"pem", *root}, {"dry_run", true}});
  EXPECT_EQ(str(p.at("blockers").at(0).at("id")), "installation-root");
  EXPECT_EQ(r.error().Text(), "refused: " + str(p.at("blockers").at(0).at("message")));

  // An authority directory without its root refuses every distrust.
  ASSERT_EQ(std::rename((f.cd.authorityDir + "/root.crt").c_str(), (f.work() + "/root.crt").c_str()), 0);
  p = call("cert.preflight", {{"action", "trust.distrust"}, {"fingerprint", fp}, {"dry_run", true}});
  EXPECT_EQ(str(p.at("blockers").at(0).at("id")), "authority-unreadable");
}

TEST_F(Distrust, ARootThatCannotBeReadAgainFailsTheDeed) {
  ASSERT_TRUE(f.call("cert.authority_ensure", "{}").ok());
  f.journal.clear();
  // The clock is read between the plan and the deed: the root goes then.
  certcore::certDeps cd = f.cd;
  const std::string rootPath = f.cd.authorityDir + "/root.crt", aside = f.work() + "/root.crt";
  // Should the clock be read again, the rename finds no file and fails without effect, so the
  // number of reads does not matter.
  cd.now = [&] {
    std::rename(rootPath.c_str(), aside.c_str());
    return base::Time::Now();
  };
  // Calls the function directly, as the changed dependencies have to be passed in by hand.
  auto r = distrust(certcore::Certs(f.d, cd), nullptr, distrustArgs{.Fingerprint = fp, .Confirm = true});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(),
            "this installation's root cannot be read to make sure it is not the one distrusted: " + rootPath +
                " is missing from an authority directory that exists");
  ASSERT_EQ(f.journal.size(), 1u);
  // "failed" and not "refused": the plan found no blocker, and the check was made again when the
  // change was due.
  EXPECT_NE(f.journal[0].find("outcome=failed"), std::string::npos) << f.journal[0];
  // The failure came before anything was taken out of the hashed directory.
  EXPECT_TRUE(verifies());
}

}  // namespace
}  // namespace tools::certs
