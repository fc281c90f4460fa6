// cert.master_intermediate through its registered handler, with requests
// made by openssl req and the signed intermediate checked by openssl.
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

// Drives cert.master_intermediate through its handler against an authority made anew for each
// test, and checks both the reply and the journal entries it leaves. Requests come from the
// openssl command line, and the signed result goes back to openssl through files in the fixture's
// work directory, so key, name and chain are judged by a second implementation. SetUp has to
// create the authority before a request can be signed. The journal is shared by all calls within
// one test, so its size is meaningful only relative to the last clear.
class Master : public ::testing::Test {
 protected:
  void SetUp() override {
    // The plan names its end of validity to the second: a dry run and the
    // signing that repeats it must read one clock.
    f.clock = base::Time::Now();
    auto r = f.call("cert.authority_ensure", "{}");
    ASSERT_TRUE(r.ok()) << r.error().Text();
    // Creating the authority may leave entries of its own; dropping them lets the tests count just
    // what the calls under test add.
    f.journal.clear();
  }
  // A request for a new key made by openssl req with the given key options.
  std::string csr(const std::string& keyopts) {
    // The key is left unencrypted so that a later openssl pkey can read it without a passphrase.
    // Each call overwrites m.key, which therefore belongs to the latest request. The subject is
    // deliberately unlike the expected one, since the signed name must come from the master
    // argument.
    f.sh("openssl req -new -nodes " + keyopts + " -keyout m.key -subj /CN=whatever -out m.csr 2>/dev/null");
    auto pem = fsutil::ReadFile(f.work() + "/m.csr");
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value; after a failure the caller goes on with an empty request.
    EXPECT_TRUE(pem.ok());
    return pem.ok() ? *pem : std::string();
  }
  std::string p256() { return csr("-newkey ec -pkeyopt ec_paramgen_curve:P-256"); }
  Fixture f;
};

// The same request is sent twice, first as a dry run and then to be signed, and the two replies
// are compared field by field.
TEST_F(Master, DryRunThenSignAnIntermediateOfPathLengthZero) {
  const std::string req = p256();
  auto dry = f.call("cert.master_intermediate",
                    argsText({{"csr_pem", req}, {"master", "master-1"}, {"dry_run", true}}));
  ASSERT_TRUE(dry.ok()) << dry.error().Text();
  EXPECT_EQ(dry->at("certificate_pem"), "");
  EXPECT_TRUE(f.journal.empty());
  // The plan writes the name from CN outward, while the openssl text checked further down starts
  // at O; both describe the same subject.
  EXPECT_TRUE(str(dry->at("would")).starts_with("sign CN=Quorvane fleet master master-1,OU=master,O="))
      << str(dry->at("would"));

  auto r = f.call("cert.master_intermediate",
                  argsText({{"csr_pem", req}, {"master", "master-1"}, {"confirm", true}}));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  // Equality holds only while the clock stands still between the two calls, because the plan text
  // includes the end of validity.
  EXPECT_EQ(r->at("would"), dry->at("would"));
  EXPECT_EQ(r->at("subject"), dry->at("subject"));
  EXPECT_EQ(r->at("root_sha256"), dry->at("root_sha256"));
  // WriteFileAtomic yields something true on failure, so ASSERT_FALSE here means the file was
  // written.
  ASSERT_FALSE(fsutil::WriteFileAtomic(f.work() + "/inter.crt", str(r->at("certificate_pem")), 0644));
  ASSERT_FALSE(fsutil::WriteFileAtomic(f.work() + "/root.crt", str(r->at("root_pem")), 0644));
  ASSERT_FALSE(fsutil::WriteFileAtomic(f.work() + "/chain.pem", str(r->at("chain_pem")), 0644));
  std::string text = f.sh("openssl x509 -in inter.crt -noout -text -nameopt utf8");
  // A path length of zero lets the intermediate sign end certificates but no further authority
  // below it.
  EXPECT_NE(text.find("CA:TRUE, pathlen:0"), std::string::npos) << text;
  EXPECT_NE(text.find("Subject: O=Quorvane, OU=master, CN=Quorvane fleet master master-1\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("ASN1 OID: prime256v1"), std::string::npos) << text;
  EXPECT_EQ(f.sh("openssl verify -CAfile root.crt inter.crt"), "inter.crt: OK\n");
  EXPECT_EQ(f.sh("grep -c 'BEGIN CERTIFICATE' chain.pem"), "2\n");
  // The intermediate carries the requester's key.
  EXPECT_EQ(f.sh("openssl x509 -in inter.crt -noout -pubkey"), f.sh("openssl pkey -in m.key -pubout"));
  // The journal was not cleared after the dry run, so a size of one also shows that the dry run
  // added nothing.
  ASSERT_EQ(f.journal.size(), 1u);
  EXPECT_NE(f.journal[0].find("outcome=done sha256=" + str(r->at("intermediate_sha256")) +
                              " root=" + str(r->at("root_sha256")) + " detail=\"\""),
            std::string::npos)
      << f.journal[0];
}

// Each case goes both to the tool, which must refuse, and to cert.preflight, which must name the
// same obstacle by its id.
TEST_F(Master, Refusals) {
  struct Case {
    std::string name;
    std::string keyopts;  // empty: a P-256 request
    std::string master;
    bool dry, confirm;
    std::string id;
    // In the table a call with dry_run alone leaves no entry, while one with confirm, with both
    // flags or with neither is journalled even though it is refused.
    bool journalled;
  };
  // Each row breaks one rule and keeps the rest valid, so the first blocker is unambiguous. The
  // name of 64 characters is one longer than the limit of 63.
  const std::vector<Case> cases{
      {"rsa-key", "-newkey rsa:2048", "master-1", true, false, "bad-csr", false},
      {"p521-key", "-newkey ec -pkeyopt ec_paramgen_curve:P-521", "master-1", false, true, "bad-csr", true},
      {"name-ends-in-hyphen", "", "master-", true, false, "bad-master", false},
      {"name-of-64", "", std::string(64, 'm'), true, false, "bad-master", false},
      {"neither", "", "master-1", false, false, "dry-run-or-confirm", true},
      {"both", "", "master-1", true, true, "dry-run-or-confirm", true},
  };
  for (const auto& c : cases) {
    f.journal.clear();
    const std::string req = c.keyopts.empty() ? p256() : csr(c.keyopts);
    auto r = f.call(
        "cert.master_intermediate",
        argsText({{"csr_pem", req}, {"master", c.master}, {"dry_run", c.dry}, {"confirm", c.confirm}}));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(r.error().Text().starts_with("refused: ")) << c.name << ": " << r.error().Text();
    // Preflight itself succeeds: the refusal comes back as data, with viable false and a list of
    // blockers.
    auto pre = f.call("cert.preflight", argsText({{"action", "cert.master_intermediate"},
                                                  {"csr_pem", req},
                                                  {"master", c.master},
                                                  {"dry_run", c.dry},
                                                  {"confirm", c.confirm}}));
    ASSERT_TRUE(pre.ok()) << c.name << ": " << pre.error().Text();
    EXPECT_EQ(pre->at("viable"), false) << c.name;
    EXPECT_EQ(str(pre->at("blockers").at(0).at("id")), c.id) << c.name;
    // Counted after both calls, so it also proves that preflight writes no entry: if it did, a
    // journalled case would show 2.
    EXPECT_EQ(f.journal.size(), c.journalled ? 1u : 0u) << c.name;
  }
}

TEST_F(Master, WithoutTheRootKeyADryRunIsRefusedUnjournalled) {
  // Moves the key out of the authority directory while leaving the rest in place; rename returns 0
  // on success. Nothing puts it back, as the next test gets its own fixture.
  ASSERT_EQ(std::rename((f.cd.authorityDir + "/root.key").c_str(), (f.work() + "/root.key").c_str()), 0);
  const std::string req = p256();
  auto dry =
      f.call("cert.master_intermediate", argsText({{"csr_pem", req}, {"master", "m"}, {"dry_run", true}}));
  ASSERT_FALSE(dry.ok());
  EXPECT_TRUE(f.journal.empty());
  auto sign =
      f.call("cert.master_intermediate", argsText({{"csr_pem", req}, {"master", "m"}, {"confirm", true}}));
  ASSERT_FALSE(sign.ok());
  // The dry run has to fail with the same words as the signing, or it would not predict it; only
  // the signing leaves a journal entry.
  EXPECT_EQ(sign.error().Text(), dry.error().Text());
  ASSERT_EQ(f.journal.size(), 1u);
  EXPECT_NE(f.journal[0].find("outcome=refused"), std::string::npos) << f.journal[0];
}

}  // namespace
}  // namespace tools::certs
