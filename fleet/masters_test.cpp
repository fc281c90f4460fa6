// The masters' authority: its file's one reader, and the one verification
// of a master's chain that a claim's proof and a connection's certificate
// both go through (client authentication, the time given, any certificate
// of the file an anchor).
#include "fleet/masters.h"

#include <gtest/gtest.h>

#include "fleet/master.h"
#include "internal/ossl/x509.h"
#include "testsupport/pki.h"
#include "testsupport/tempdir.h"

namespace fleet {
namespace {

TEST(Masters, TheOneReaderOfTheFile) {
  testsupport::TempDir dir;
  const testsupport::Cert root = testsupport::Authority("Fleet Masters CA");
  const testsupport::Cert other = testsupport::Authority("Other CA");
  dir.Write("two.pem", "a note first\n" + root.PEM() + other.PEM());
  dir.Write("key.pem",
            "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEAGb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE=\n"
            "-----END PUBLIC KEY-----\n");
  auto two = ReadMasters(dir.Sub("two.pem"));
  ASSERT_TRUE(two.ok()) << two.error().Text();
  EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(two->get())), 2);

  struct Case {
    std::string file;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"key.pem", " holds no PEM certificate; point mcp.fleetMasterCAFile at a file that holds the fleet "
                       "masters' authority certificates in PEM"},
           {"missing.pem", " does not exist; point mcp.fleetMasterCAFile at a regular file of at most 1048576 "
                           "bytes that holds the fleet masters' authority certificates in PEM and that this "
                           "agent's user can read"}}) {
    auto read = ReadMasters(dir.Sub(c.file));
    ASSERT_FALSE(read.ok()) << c.file;
    EXPECT_EQ(read.error().Text(), "mcp.fleetMasterCAFile " + dir.Sub(c.file) + c.want);
  }
}

// The verification's settings, seen through the one function and through
// the transport's reading of a chain alike: an intermediate in the file is
// an anchor of its own, the chain must be good for client authentication
// and at the time given, and a chain that reaches no certificate of the
// file is refused.
TEST(Masters, TheOneVerificationOfAMastersChain) {
  const testsupport::Cert root = testsupport::Authority("Fleet Masters CA");
  const testsupport::Cert issuing = testsupport::Issue(
      {.subject = {{"CN", "Fleet Masters Issuing CA"}}, .serial = 7, .ca = true}, &root);
  const testsupport::Cert m1 = testsupport::MasterCert(issuing, "master", "m1", 1000);
  const testsupport::Cert serverUse = testsupport::Issue(
      {.subject = {{"OU", "master"}, {"CN", "m1"}}, .serial = 1001, .eku = "serverAuth"}, &issuing);
  const base::Time now = base::Time::Now();
  struct Case {
    std::string name;
    std::vector<const testsupport::Cert*> anchors;
    std::vector<const testsupport::Cert*> chain;  // leaf first
    base::Time at;
    std::string want;  // the verifier's reason; empty: the chain holds
  };
  for (const Case& c : std::vector<Case>{
           {"fromTheRoot", {&root}, {&m1, &issuing}, now, ""},
           {"anIntermediateIsAnAnchor", {&issuing}, {&m1}, now, ""},
           {"intermediateNotSent", {&root}, {&m1}, now, "unable to get local issuer certificate"},
           {"serverUse", {&root}, {&serverUse, &issuing}, now, "unsuitable certificate purpose"},
           {"beforeItBegins", {&root}, {&m1, &issuing}, now.Add(-std::chrono::hours(2)),
            "certificate is not yet valid"},
           {"afterItEnds", {&root}, {&m1, &issuing}, now.Add(std::chrono::hours(24 * 365 * 11)),
            "certificate has expired"}}) {
    ossl::X509StorePtr masters(X509_STORE_new());
    for (const testsupport::Cert* a : c.anchors) ASSERT_EQ(X509_STORE_add_cert(masters.get(), a->cert.get()), 1);
    auto chain = testsupport::Chain(c.chain);
    ossl::X509StackPtr intermediates(sk_X509_new_null());
    for (size_t i = 1; i < c.chain.size(); ++i) {
      ASSERT_EQ(sk_X509_push(intermediates.get(), c.chain[i]->cert.get()) > 0, true);
      X509_up_ref(c.chain[i]->cert.get());
    }
    base::Error err = VerifyMasterChain(masters.get(), c.chain.front()->cert.get(), intermediates.get(), c.at);
    EXPECT_EQ(err.Text(), c.want) << c.name;
    EXPECT_EQ(MasterOfChain(chain.get(), masters.get(), c.at), c.want.empty() ? "m1" : "") << c.name;
  }
}

}  // namespace
}  // namespace fleet
