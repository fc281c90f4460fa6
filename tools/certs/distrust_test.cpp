// trust.distrust and trust.undistrust through their registered handlers on a
// fake root whose trust store holds one base-system anchor, checked with
// openssl verify against the hashed directory. And the four trust store
// tools with each directory flush failing in turn.
#include "tools/certs/distrust.h"

#include <cstdio>

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include "internal/fsutil/files.h"
#include "tools/certs/testing/table.h"

namespace tools::certs {
namespace {

using testing::argsText;
using testing::Fixture;
using testing::str;

class Distrust : public ::testing::Test {
 protected:
  void SetUp() override {
    // The base system ships f.ca: its source, its hashed copy and its block.
    auto cert = truststore::Certificate::FromDER(f.ca.DER());
    ASSERT_TRUE(cert.ok());
    fp = truststore::Fingerprint(*cert);
    auto hash = truststore::SubjectHash(cert->RawSubject());
    ASSERT_TRUE(hash.ok());
    f.root.File("/usr/share/certs/trusted/test-root.pem", f.ca.PEM());
    f.root.File("/etc/ssl/certs/" + *hash + ".0", f.ca.PEM());
    f.root.File("/etc/ssl/cert.pem", f.ca.PEM());
    f.root.File("/work/leaf.pem", f.leaf.PEM());
    f.root.File("/work/inter.pem", f.inter.PEM());
  }
  // Whether openssl verifies the leaf against the hashed directory.
  bool verifies() {
    std::string out =
        f.sh("openssl verify -CApath " + f.root.path() +
             "/etc/ssl/certs -untrusted inter.pem leaf.pem >/dev/null 2>&1 && echo yes || echo no");
    return out == "yes\n";
  }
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
  auto dry = call("trust.distrust", {{"fingerprint", fp}, {"dry_run", true}});
  EXPECT_EQ(dry.at("change").at("written").as_array().size(), 0u);
  EXPECT_TRUE(verifies());
  const std::string would = str(dry.at("would"));
  EXPECT_TRUE(would.starts_with("distrust CN=Test Root (" + fp + "): remove its block from " + f.root.path() +
                                "/etc/ssl/cert.pem, remove "))
      << would;
  EXPECT_TRUE(would.ends_with("/etc/ssl/untrusted; nothing else in the trust store changes")) << would;

  auto done = call("trust.distrust", {{"fingerprint", fp}, {"confirm", true}});
  EXPECT_EQ(done.at("retrusted"), false);
  EXPECT_EQ(done.at("change").at("bundle_changed"), true);
  EXPECT_FALSE(verifies());
  ASSERT_EQ(f.journal.size(), 1u);
  EXPECT_NE(f.journal[0].find("tool=trust.distrust target=\"" + fp.substr(0, 80) +
                              "\" by=\"unidentified\" outcome=done sha256=" + fp + " detail=\"\""),
            std::string::npos)
      << f.journal[0];
  auto again = f.call("trust.distrust", argsText({{"fingerprint", fp}, {"confirm", true}}));
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().Text().starts_with("refused: ")) << again.error().Text();

  auto back = call("trust.undistrust", {{"fingerprint", fp}, {"confirm", true}});
  EXPECT_EQ(back.at("retrusted"), true);
  EXPECT_EQ(back.at("id"), done.at("id"));
  EXPECT_TRUE(verifies());
}

TEST_F(Distrust, AnAuthorityTrustedNowhereIsListedAndTakenOffAgain) {
  auto other = testsupport::Issue({.subject = {{"CN", "Elsewhere Root"}}, .serial = 7, .ca = true});
  auto dry = call("trust.distrust", {{"pem", other.PEM()}, {"dry_run", true}});
  ASSERT_EQ(dry.at("warnings").as_array().size(), 1u);
  EXPECT_EQ(dry.at("warnings").at(0).at("id"), "not-trusted-now");
  const std::string would = str(dry.at("would"));
  EXPECT_EQ(would.find("remove"), std::string::npos) << would;  // only the two writes
  EXPECT_NE(would.find(": write " + f.root.path() + "/usr/local/share/certs/untrusted/quorvane-untrust-"),
            std::string::npos)
      << would;
  auto done = call("trust.distrust", {{"pem", other.PEM()}, {"confirm", true}});
  ASSERT_EQ(f.journal.size(), 1u);
  EXPECT_NE(f.journal[0].find("target=\"pem\""), std::string::npos) << f.journal[0];
  const std::string fpOther = str(done.at("anchor").at("sha256"));
  auto back = call("trust.undistrust", {{"fingerprint", fpOther}, {"dry_run", true}});
  EXPECT_EQ(back.at("retrusted"), false);
  EXPECT_TRUE(str(back.at("would"))
                  .ends_with("it stays untrusted by nothing and trusted by nothing: no source here ships it; "
                             "trust.add it to trust it"))
      << str(back.at("would"));
}

TEST_F(Distrust, PlanTable) {
  struct Case {
    std::string name;
    std::string action;
    boost::json::object args;
    std::string id;
    std::string message;  // empty: not compared
  };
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
    EXPECT_TRUE(f.journal.empty()) << c.name;
    // The tool refuses with the same first blocker, dry run or not, and says so.
    auto r = f.call(c.action, argsText(c.args));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().Text(), "refused: " + str(p.at("blockers").at(0).at("message"))) << c.name;
    ASSERT_EQ(f.journal.size(), 1u) << c.name;
    EXPECT_NE(f.journal[0].find("outcome=refused"), std::string::npos) << c.name;
  }
  auto stray = f.call("trust.undistrust", argsText({{"fingerprint", fp}, {"name", "x"}, {"dry_run", true}}));
  ASSERT_FALSE(stray.ok());
  EXPECT_NE(stray.error().Text().find(R"("name" is not an argument of this tool)"), std::string::npos)
      << stray.error().Text();
}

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
  cd.now = [&] {
    std::rename(rootPath.c_str(), aside.c_str());
    return base::Time::Now();
  };
  auto r = distrust(certcore::Certs(f.d, cd), nullptr, distrustArgs{.Fingerprint = fp, .Confirm = true});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(),
            "this installation's root cannot be read to make sure it is not the one distrusted: " + rootPath +
                " is missing from an authority directory that exists");
  ASSERT_EQ(f.journal.size(), 1u);
  EXPECT_NE(f.journal[0].find("outcome=failed"), std::string::npos) << f.journal[0];
  EXPECT_TRUE(verifies());
}

}  // namespace
}  // namespace tools::certs
