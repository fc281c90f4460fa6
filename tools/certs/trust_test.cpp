// trust.add and trust.remove over the fake root's trust store, checked by
// the openssl command where it has an opinion.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "host/rcd/names.h"
#include "internal/fsutil/files.h"
#include "tools/certs/testing/table.h"

namespace tools::certs {
namespace {

using testing::argsText;
using testing::Fixture;
using testing::str;

TEST(TrustAdd, WritesTheHashNamedCopyOpenSSLVerifiesWith) {
  Fixture f;
  auto r = f.call("trust.add", argsText({{"name", "test-root"}, {"pem", f.ca.PEM()}}));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  // WriteFileAtomic returns an error that tests false on success, hence ASSERT_FALSE.
  ASSERT_FALSE(fsutil::WriteFileAtomic(f.work() + "/ca.pem", f.ca.PEM(), 0644));
  ASSERT_FALSE(fsutil::WriteFileAtomic(f.work() + "/inter.pem", f.inter.PEM(), 0644));
  ASSERT_FALSE(fsutil::WriteFileAtomic(f.work() + "/leaf.pem", f.leaf.PEM(), 0644));
  // openssl computes the expected file name independently of the store's code. The newline is
  // stripped because the hash becomes part of a path, and .0 is right since no other certificate
  // here shares it.
  std::string hash = f.sh("openssl x509 -in ca.pem -noout -subject_hash | tr -d '\\n'");
  const std::string copy = f.root.Sub("etc/ssl/certs/" + hash + ".0");
  struct stat st {};
  ASSERT_EQ(stat(copy.c_str(), &st), 0) << copy;
  // The mask drops the file type bits and keeps the permissions, including setuid, setgid and
  // sticky.
  EXPECT_EQ(st.st_mode & 07777, 0444u);
  EXPECT_EQ(r->at("change").at("written").as_array().size(), 2u);
  EXPECT_EQ(str(r->at("anchor").at("common_name")), "Test Root");
  // With -CApath openssl finds an issuer by its hashed file name. The root is not passed in any
  // other way and inter.pem is only an untrusted link, so OK means the chain from leaf through
  // inter ended at the copy just written.
  std::string verified =
      f.sh("openssl verify -CApath " + f.root.Sub("etc/ssl/certs") + " -untrusted inter.pem leaf.pem");
  EXPECT_NE(verified.find("leaf.pem: OK"), std::string::npos) << verified;
  ASSERT_EQ(f.journal.size(), 1u);
  // The sha256 field follows outcome=done directly because trustAdd hands it to journalDone as
  // extra text. The caller is unidentified, as call sends an empty context.
  EXPECT_NE(f.journal[0].find("tool=trust.add target=\"test-root\" by=\"unidentified\" outcome=done sha256="),
            std::string::npos)
      << f.journal[0];
}

// args is a function rather than a ready object because the certificates it needs belong to the
// Fixture, which exists only once the test body runs.
struct PlanCase {
  std::string name;
  std::string tool;
  std::function<boost::json::object(Fixture&)> args;
  std::string id, message;  // message "" checks the id alone; a trailing "*" matches the start
};

class TrustPlan : public ::testing::TestWithParam<PlanCase> {};

TEST_P(TrustPlan, RefusesWithTheFirstBlocker) {
  const PlanCase& c = GetParam();
  Fixture f;
  // Every case starts with the test root trusted as "present"; the duplicate and the missing
  // confirm cases depend on it.
  ASSERT_TRUE(f.call("trust.add", argsText({{"name", "present"}, {"pem", f.ca.PEM()}})).ok());
  // Drops the line logged by the setup, so the count of one below covers the refusal alone.
  f.journal.clear();
  auto r = f.call(c.tool, argsText(c.args(f)));
  ASSERT_FALSE(r.ok());
  // Tells a refusal, which has an ID and a reason, from any other error, for which the pointer is
  // null.
  const rcd::Refusal* refusal = rcd::AsRefusal(r.error());
  ASSERT_NE(refusal, nullptr) << r.error().Text();
  EXPECT_EQ(refusal->ID, c.id) << refusal->Reason;
  if (c.message.ends_with("*")) {
    // The star is cut off before comparing: "already trusted: *" has 18 characters, and the first
    // 17 must begin the reason.
    EXPECT_TRUE(refusal->Reason.starts_with(c.message.substr(0, c.message.size() - 1))) << refusal->Reason;
  } else if (!c.message.empty()) {
    EXPECT_EQ(refusal->Reason, c.message);
  }
  ASSERT_EQ(f.journal.size(), 1u);
  EXPECT_NE(f.journal[0].find("outcome=refused"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TrustPlan,
    ::testing::Values(
        PlanCase{"nothing_sent", "trust.add",
                 [](Fixture&) {
                   // Without pem the content is empty, so decoding fails before the certificate
                   // count is looked at.
                   return boost::json::object{{"name", "x"}};
                 },
                 "unreadable", "there is nothing to read: the content is empty"},
        PlanCase{"with_its_key", "trust.add",
                 [](Fixture& f) {
                   // The count is right here, so the key alone causes the refusal.
                   return boost::json::object{{"name", "x"}, {"pem", f.inter.PEM() + f.inter.KeyPEM()}};
                 },
                 "one-certificate", "send one certificate and no key (1 certificates, key true)"},
        PlanCase{"trusted_under_another_name", "trust.add",
                 [](Fixture& f) {
                   // The name is new but the certificate is not, which shows that duplicates are
                   // found by certificate and not by name.
                   return boost::json::object{{"name", "again"}, {"pem", f.ca.PEM()}};
                 },
                 "already-trusted", "already trusted: *"},
        PlanCase{"name_too_long", "trust.add",
                 [](Fixture& f) {
                   // The intermediate is not in the store yet, so the 64-character name is the
                   // only thing wrong.
                   return boost::json::object{{"name", std::string(64, 'a')}, {"pem", f.inter.PEM()}};
                 },
                 "bad-name", "name: *"},
        PlanCase{
            "a_leaf", "trust.add",
            [](Fixture& f) {
              // The leaf is signed by the intermediate and is no authority, so it fails both ways
              // of being accepted. A self-signed leaf would pass with a warning.
              return boost::json::object{{"name", "leaf"}, {"pem", f.leaf.PEM()}};
            },
            "refused",
            "web.test is neither a certificate authority nor self-signed; trust the authority that issued it "
            "instead"},
        PlanCase{"not_added_here", "trust.remove",
                 [](Fixture&) {
                   // confirm matches the name, so the refusal can only come from the lookup.
                   return boost::json::object{{"name", "base-ca"}, {"confirm", "base-ca"}};
                 },
                 "not-added-here", "no authority named base-ca was added here; only those can be removed"},
        PlanCase{"confirm_missing", "trust.remove",
                 [](Fixture&) {
                   return boost::json::object{{"name", "present"}};
                 },
                 "confirm-mismatch",
                 R"(confirm is ""; send the name, present, again to say this is the authority you mean)"}),
    [](const auto& info) { return info.param.name; });

TEST(TrustAdd, ASelfSignedServerCertificateIsTrustedWithAWarning) {
  Fixture f;
  auto self = testsupport::ServerCert("lone.test");
  // Plans directly instead of calling the tool, which gives access to the warnings and the would
  // text without changing the store.
  certcore::plan p = planTrustAdd(f.certs(), {.Name = "lone", .PEM = self.PEM()});
  // The message after << is evaluated only when the expectation fails, so at(0) is not reached on
  // an empty list.
  EXPECT_TRUE(p.blockers.empty()) << p.blockers.at(0).Message;
  ASSERT_EQ(p.warnings.size(), 1u);
  EXPECT_EQ(p.warnings[0].ID, "self-signed-leaf");
  EXPECT_NE(p.would.find(".N in " + f.root.Sub("etc/ssl/certs")), std::string::npos) << p.would;
}

TEST(TrustAdd, NotOfferedToAnAgentThatCannotWriteTheTrustStore) {
  Fixture f;
  // When the test runs as root the child becomes uid 65534 and needs read and search permission
  // for others to get inside the root. Otherwise the plan could fail for a reason other than the
  // missing write access.
  ASSERT_EQ(chmod(f.root.path().c_str(), 0755), 0);  // readable, as a real root is
  std::string id = testing::unprivileged([&f] {
    certcore::plan p = planTrustAdd(f.certs(), {.Name = "x", .PEM = f.ca.PEM()});
    // Only a string comes back from the child, so the plan is flattened into its offered flag,
    // then the first blocker's ID and message. That is why the expected text has "not-offered"
    // twice: once for the flag and once for the ID.
    return (p.offered ? std::string("offered ") : std::string("not-offered ")) +
           (p.blockers.empty() ? std::string() : p.blockers[0].ID + " " + p.blockers[0].Message);
  });
  EXPECT_TRUE(id.starts_with("not-offered not-offered this agent cannot write ")) << id;
}

TEST(TrustRemove, RenumbersTheLaterCopyWithTheSameHash) {
  Fixture f;
  // Two authorities with one subject name share a subject hash.
  auto second = testsupport::Issue({.subject = {{"CN", "Test Root"}}, .serial = 9, .ca = true});
  // The order decides the numbers: first takes .0 and second, having the same hash, takes .1.
  // Removing first leaves a gap at .0, and since OpenSSL counts up from .0 and stops at the first
  // missing file, second has to move down.
  ASSERT_TRUE(f.call("trust.add", argsText({{"name", "first"}, {"pem", f.ca.PEM()}})).ok());
  ASSERT_TRUE(f.call("trust.add", argsText({{"name", "second"}, {"pem", second.PEM()}})).ok());

  auto r = f.call("trust.remove", argsText({{"name", "first"}, {"confirm", "first"}}));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  const auto& renamed = r->at("change").at("renamed").as_array();
  ASSERT_EQ(renamed.size(), 1u);
  const std::string s = str(renamed[0]);
  // An entry reads "old path -> new path". For a copy ending in "ab12cd34.1", cutting two
  // characters and adding ".0" gives the "ab12cd34.0" expected on the right.
  const std::string copy = s.substr(0, s.find(" -> "));
  ASSERT_TRUE(copy.ends_with(".1")) << s;
  EXPECT_EQ(s, copy + " -> " + copy.substr(0, copy.size() - 2) + ".0");
  auto list = f.call("trust.list", "");
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->at("trusted").as_array().size(), 1u);
  // Checks that the entry left is the renumbered one, so removal went by name and not by the
  // shared hash.
  EXPECT_EQ(str(list->at("trusted").at(0).at("name")), "second");
}

TEST(TrustRemove, TheInstallationRootGoesWithAWarning) {
  Fixture f;
  // The name has to equal kInstallationRootName, because the warning depends on the name alone and
  // any certificate will do.
  ASSERT_TRUE(
      f.call("trust.add", argsText({{"name", "quorvane-installation-root"}, {"pem", f.ca.PEM()}})).ok());
  // Only the plan is made, with a matching confirm so that nothing blocks and the warning stands
  // by itself.
  certcore::plan p = planTrustRemove(
      f.certs(), {.Name = "quorvane-installation-root", .Confirm = "quorvane-installation-root"});
  EXPECT_TRUE(p.blockers.empty());
  ASSERT_EQ(p.warnings.size(), 1u);
  EXPECT_EQ(p.warnings[0].ID, "installation-root");
}

}  // namespace
}  // namespace tools::certs
