// cert.crl and cert.trust_bundle through their registered handlers, checked
// with openssl, xmllint and sha256sum on the files they answer.
#include "tools/certs/crl.h"

#include <algorithm>
#include <set>

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include "internal/base/base64.h"
#include "internal/fsutil/files.h"
#include "internal/fsutil/testing/flushfault.h"
#include "pki/authority.h"
#include "pki/checks.h"
#include "pki/files.h"
#include "pki/revocation/lists.h"
#include "pki/rollover.h"
#include "tools/certs/testing/table.h"

namespace tools::certs {
namespace {

using testing::Fixture;
using testing::str;

// Each test starts with an authority made by cert.authority_ensure in a fixture of its own, so a
// rollover, a revocation or a spoiled file in one test does not reach the next.
class Lists : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = f.call("cert.authority_ensure", "{}");
    ASSERT_TRUE(r.ok()) << r.error().Text();
    // Cleared so that a test which expects an empty journal judges its own calls and not the
    // setup.
    f.journal.clear();
  }
  // Reads the authority from disk at each call. A test that rolls over must keep the copy it took
  // before, as later calls open whatever is current then.
  pki::Authority authority() {
    auto a = pki::Open(f.cd.authorityDir);
    EXPECT_TRUE(a.ok()) << a.error().Text();
    return *a;
  }
  Fixture f;
};

TEST_F(Lists, TheCurrentListReadBackWithItsAddress) {
  // The arguments null and {} both stand for no arguments; the other tests send the second.
  auto r = f.call("cert.crl", "null");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  const auto& lists = r->at("lists").as_array();
  ASSERT_EQ(lists.size(), 1u);
  // The issuer's id names the list's file, so the expected address and path are both built from
  // it.
  const std::string id = pki::IssuerID(authority().Intermediate);
  EXPECT_EQ(lists[0].at("current"), true);
  EXPECT_GT(lists[0].at("number").as_int64(), 0);
  EXPECT_NE(str(lists[0].at("next_update")), "");
  EXPECT_EQ(str(lists[0].at("url")), "http://box/pki/crl/" + id + ".crl");
  EXPECT_EQ(str(lists[0].at("public_path")), "/pki/crl/" + id + ".crl");
  // The id is used inside to build the address but is kept out of the reply.
  EXPECT_FALSE(lists[0].as_object().contains("issuer_id"));
  EXPECT_TRUE(f.journal.empty());

  // Without a host name or FQDN the address is the appliance's own path.
  f.cd.hostname = [] { return std::string(); };
  // Called directly on a Certs built after the host name was emptied. With no base URL, crl fills
  // in the path itself.
  auto local = crl(certcore::Certs(f.d, f.cd));
  ASSERT_TRUE(local.ok()) << local.error().Text();
  EXPECT_EQ(local->Lists.at(0).URL, "/pki/crl/" + id + ".crl");

  // The tool takes no arguments, so a field that cert.trust_bundle would accept is refused here.
  EXPECT_FALSE(f.call("cert.crl", R"({"format":"pem"})").ok());
}

TEST_F(Lists, DuringAnOverlapTwoListsCurrentFirst) {
  // Kept from before the rollover, because its intermediate is the one the second list must be
  // matched to.
  auto old = authority();
  base::Made rolledOver;
  auto rolled = pki::Rollover(old, {}, f.cd.now(), rolledOver);
  ASSERT_TRUE(rolled.ok()) << rolled.error().Text();
  const revocation::Lists served{f.cd.revocationDir, f.cd.publicDir};
  base::Made made;
  // The rollover is made through pki and not through the tool, so the test issues the lists itself
  // before reading them back.
  ASSERT_FALSE(served.Publish(*rolled, f.cd.now(), true, nullptr, made));
  auto r = f.call("cert.crl", "{}");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  const auto& lists = r->at("lists").as_array();
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[0].at("current"), true);
  // The fingerprints tie each list to its intermediate: the new one comes first as current, the
  // retired one after it.
  EXPECT_EQ(str(lists[0].at("issuer_sha256")), pki::Fingerprint(rolled->Intermediate));
  EXPECT_EQ(lists[1].at("current"), false);
  EXPECT_EQ(str(lists[1].at("issuer_sha256")), pki::Fingerprint(old.Intermediate));
}

TEST_F(Lists, ACorruptServedListFailsTheCall) {
  const std::string id = pki::IssuerID(authority().Intermediate);
  // Overwrites the very file that is served for the current intermediate, which shows that the
  // answer is read from that file.
  ASSERT_FALSE(fsutil::WriteFileAtomic(f.cd.publicDir + "/crl/" + id + ".crl", "junk", 0644));
  auto r = f.call("cert.crl", "{}");
  // The call fails as a whole, and the error names the list's public path and the issuer whose
  // signature was expected.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "the served list /pki/crl/" + id + ".crl does not read back as one " +
                                  pki::CommonName(authority().Intermediate) + " signed");
}

// A revocation recorded whose lists could not be issued: cert.crl answers
// the list that is served (its number, its serials) and says it lags, with
// what issues it; once issued, the list names the serial and nothing lags.
TEST_F(Lists, AfterAFailedPublishItAnswersWhatIsServedAndThatItLags) {
  auto issued = f.call("cert.issue", testing::argsText({{"name", "wiki"},
                                                        {"purpose", "server"},
                                                        {"names", boost::json::array{"wiki.example"}},
                                                        {"confirm", true}}));
  ASSERT_TRUE(issued.ok()) << issued.error().Text();
  auto before = f.call("cert.crl", "{}");
  ASSERT_TRUE(before.ok()) << before.error().Text();
  // Kept to tell later whether the list served is still this one or a newer one.
  const int64_t number = before->at("lists").at(0).at("number").as_int64();
  // With nothing lagging the field is absent, not an empty array, because the reply skips it when
  // empty.
  EXPECT_FALSE(before->as_object().contains("warnings"));
  const std::string serial = revocation::SerialOf(f.cd.store.Get("wiki")->Leaf);
  {
    // The fault is confined to this block: the repeated revoke further down has to be able to
    // write the lists again.
    fsutil::testing::FileFlushFault fault(1, f.cd.publicDir + "/crl");
    auto r = f.call("cert.revoke", R"({"name":"wiki","reason":"keyCompromise","confirm":true})");
    // The revoke itself succeeds although its lists were not issued; the failure is reported only
    // as a warning.
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(str(r->at("warnings").at(0).at("id")), "lists-unpublished");
  }
  auto lagging = f.call("cert.crl", "{}");
  ASSERT_TRUE(lagging.ok()) << lagging.error().Text();
  const auto& list = lagging->at("lists").at(0);
  // The same number and no revoked serials show that the reply describes the file served, while
  // the serial held in the record appears only in the warning.
  EXPECT_EQ(list.at("number").as_int64(), number);
  EXPECT_TRUE(list.at("revoked").as_array().empty()) << "a serial the served list lacks";
  const std::string id = pki::IssuerID(authority().Intermediate);
  ASSERT_EQ(lagging->at("warnings").as_array().size(), 1u);
  EXPECT_EQ(str(lagging->at("warnings").at(0).at("id")), "lists-unpublished");
  EXPECT_EQ(str(lagging->at("warnings").at(0).at("message")),
            "the list " + pki::CommonName(authority().Intermediate) + " serves at /pki/crl/" + id +
                ".crl (number " + std::to_string(number) + ") does not name serial " + serial +
                ", which the revocation record holds as revoked: the lists were not issued again after it was "
                "recorded; cert.revoke repeated, cert.authority_ensure, or the agent's next start issues them");

  // Repeating the revoke for the same name is accepted, and it issues the lists that the first
  // call could not.
  auto again = f.call("cert.revoke", R"({"name":"wiki","reason":"keyCompromise","confirm":true})");
  ASSERT_TRUE(again.ok()) << again.error().Text();
  auto caught = f.call("cert.crl", "{}");
  ASSERT_TRUE(caught.ok()) << caught.error().Text();
  EXPECT_GT(caught->at("lists").at(0).at("number").as_int64(), number);
  // The serial is listed once, though the entry was revoked by two calls.
  ASSERT_EQ(caught->at("lists").at(0).at("revoked").as_array().size(), 1u);
  const auto& listed = caught->at("lists").at(0).at("revoked").at(0);
  EXPECT_EQ(str(listed.at("serial")), serial);
  EXPECT_EQ(str(listed.at("name")), "wiki");
  EXPECT_EQ(str(listed.at("reason")), "keyCompromise");
  EXPECT_FALSE(caught->as_object().contains("warnings"));
}

// Uses the bare fixture, so no authority exists. With the directories set, crl gets as far as
// opening the authority and reports that it is missing; with only publicDir cleared, the directory
// test answers first.
TEST(ListsOff, NoAuthorityAndNoDirectories) {
  Fixture f;
  auto r = f.call("cert.crl", "{}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "this installation has no certificate authority yet");
  f.cd.publicDir.clear();
  auto off = crl(certcore::Certs(f.d, f.cd));
  ASSERT_FALSE(off.ok());
  EXPECT_TRUE(off.error().Text().starts_with("revocation lists are off on this agent: "))
      << off.error().Text();
  // The bundle needs no list directory, so its error is about the missing authority.
  auto b = f.call("cert.trust_bundle", R"({"format":"pem"})");
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().Text(), "this installation has no certificate authority yet");
}

TEST_F(Lists, TrustBundleInEveryDeviceFormat) {
  // One row for each format: what is asked for, the file name the reply must give, and a command
  // that reads that file. The command repeats the name, so the two must be changed together.
  struct Want {
    const char* format;
    const char* file;
    const char* check;
  };
  const std::vector<Want> wants{
      {"pem", "quorvane-root.crt", "openssl x509 -in quorvane-root.crt -noout -subject"},
      {"der", "quorvane-root.cer", "openssl x509 -inform DER -in quorvane-root.cer -noout -subject"},
      {"mobileconfig", "quorvane-root.mobileconfig", "xmllint --noout quorvane-root.mobileconfig && echo ok"},
      {"p7b", "quorvane-root.p7b", "openssl pkcs7 -inform DER -in quorvane-root.p7b -print_certs -noout"},
  };
  std::set<std::string> digests;
  const std::string rootFP = pki::Fingerprint(authority().Root);
  for (const auto& w : wants) {
    auto r = f.call("cert.trust_bundle", std::string(R"({"format":")") + w.format + "\"}");
    ASSERT_TRUE(r.ok()) << w.format << ": " << r.error().Text();
    EXPECT_EQ(str(r->at("filename")), w.file);
    EXPECT_EQ(str(r->at("public_path")), std::string("/pki/") + w.file);
    EXPECT_EQ(str(r->at("root_sha256")), rootFP);
    EXPECT_EQ(r->at("signed"), false);
    auto data = base::DecodeBase64(str(r->at("base64")));
    ASSERT_TRUE(data.ok());
    // Saved under the name the reply gives, as a device would receive it, so that outside programs
    // read the decoded bytes.
    ASSERT_FALSE(fsutil::WriteFileAtomic(f.work() + "/" + w.file, *data, 0644));
    std::string sum = str(r->at("sha256"));
    // The reply gives the digest in upper case, and sha256sum writes lower case, so it is folded
    // before the two are compared.
    std::transform(sum.begin(), sum.end(), sum.begin(), ::tolower);
    f.sh("echo '" + sum + "  " + w.file + "' | sha256sum -c --quiet");
    std::string out = f.sh(w.check);
    // The openssl commands print the certificate's subject, which must hold Quorvane. xmllint with
    // --noout prints nothing for a well-formed file, so its row echoes ok to have something to
    // find.
    EXPECT_NE(out.find(w.format == std::string("mobileconfig") ? "ok" : "Quorvane"), std::string::npos)
        << w.format << ": " << out;
    digests.insert(sum);
  }
  // Four different digests for four formats: no two of them answered the same bytes.
  EXPECT_EQ(digests.size(), 4u);
  auto mc = f.call("cert.trust_bundle", R"({"format":"mobileconfig"})");
  ASSERT_TRUE(mc.ok());
  EXPECT_NE(str(mc->at("instructions")).find("The profile is unsigned"), std::string::npos);

  // The extension of the pem file is not a format name; the error quotes what was sent and lists
  // the names that are accepted.
  auto crt = f.call("cert.trust_bundle", R"({"format":"crt"})");
  ASSERT_FALSE(crt.ok());
  EXPECT_EQ(crt.error().Text(), R"(format "crt" is not one of pem, der, mobileconfig, p7b)");
  // An argument the tool does not have is refused by name, not ignored.
  auto dry = f.call("cert.trust_bundle", R"({"format":"pem","dry_run":true})");
  ASSERT_FALSE(dry.ok());
  EXPECT_NE(dry.error().Text().find(R"("dry_run")"), std::string::npos) << dry.error().Text();
  // Neither the bundles answered nor the calls refused left a journal entry.
  EXPECT_TRUE(f.journal.empty());
}

}  // namespace
}  // namespace tools::certs
