// dns-01 end to end: pebble validates through bind9, where the rfc2136
// provider publishes the answers with a TSIG key of each algorithm; a
// wildcard and its base name share one record name, so each clean-up must
// leave the other's value in place.
#include <fstream>

#include <gtest/gtest.h>

#include "acme/client/client.h"
#include "acme/client/problem.h"
#include "acme/client/solvers.h"
#include "acme/client/testing/peers.h"
#include "acme/dnsprovider/provider.h"
#include "pki/authority.h"
#include "pki/material.h"
#include "testsupport/platform.h"
#include "testsupport/programs.h"
#include "testsupport/tempdir.h"

namespace acmecert {
namespace {

using namespace std::chrono_literals;

// The zone bind9 serves and the provider may write to; the names ordered below all lie in it.
const std::string kZone = "dns01.test";

// dns-01 through one provider, as the order wiring makes it per name.
class DNSSolver : public Solver {
 public:
  explicit DNSSolver(std::shared_ptr<dnsprovider::Provider> p) : dns{std::move(p)} {}
  base::Error Present(const deadline::Context& ctx, const std::string& d, const std::string& t,
                      const std::string& ka) override {
    return dns.Present(ctx, d, t, ka);
  }
  base::Error CleanUp(const deadline::Context& ctx, const std::string& d, const std::string& t,
                      const std::string& ka) override {
    return dns.CleanUp(ctx, d, t, ka);
  }
  // authorize picks the CA's challenge by comparing its type with this text, so it has to match
  // exactly.
  std::string Type() const override { return "dns-01"; }
  DNS dns;
};

// The servers are started once and shared by the tests for the three algorithms, since they live
// in static members. The test parameter is the TSIG algorithm.
class DNS01 : public ::testing::TestWithParam<std::string> {
 protected:
  static void SetUpTestSuite() {
    tmp = new testsupport::TempDir();
    for (auto d : {"named", "pebble"}) tmp->Mkdir(d);
    std::vector<testing::NamedKey> made;
    // The names server gets all three keys at its start, so one instance serves each parameter. A
    // key's name, such as acme-hmac-sha256, is how the test finds it again.
    for (const char* alg : {"hmac-sha256", "hmac-sha384", "hmac-sha512"}) {
      auto k = testing::MakeTSIGKey(alg, std::string("acme-") + alg);
      ASSERT_TRUE(k.ok()) << k.error().Text();
      made.push_back(*k);
    }
    keys = new std::vector<testing::NamedKey>(made);
    auto n = testing::Named::Start(tmp->Sub("named"), {kZone}, made);
    ASSERT_TRUE(n.ok()) << n.error().Text();
    named = n->release();
    // named has to be running first: pebble is told its port as the one to send DNS queries to.
    auto p = testing::Pebble::Start(tmp->Sub("pebble"), {.dnsPort = named->port()});
    ASSERT_TRUE(p.ok()) << p.error().Text();
    pebble = p->release();
  }
  static void TearDownTestSuite() {
    // Reverse of the starting order: pebble goes before the name server it queries, and the
    // directory goes last because both work in it. After a start that failed part way some
    // pointers are null, which delete accepts.
    delete pebble;
    delete named;
    delete keys;
    delete tmp;
  }
  void SetUp() override {
    testsupport::SkipIfSuiteSkipped();
    // A failed ASSERT in SetUpTestSuite only leaves that function, so pebble, set last, shows
    // whether all of it ran.
    if (pebble == nullptr) GTEST_SKIP() << "the peers did not start";
  }

  static inline testsupport::TempDir* tmp = nullptr;
  static inline std::vector<testing::NamedKey>* keys = nullptr;
  static inline testing::Named* named = nullptr;
  static inline testing::Pebble* pebble = nullptr;
};

TEST_P(DNS01, ObtainThroughBind) {
  const std::string alg = GetParam();
  const testing::NamedKey* key = nullptr;
  for (const auto& k : *keys) {
    if (k.name == "acme-" + alg) key = &k;
  }
  ASSERT_NE(key, nullptr);
  // The provider reads its secret from a file, so the key is written out first, readable by its
  // owner only.
  tmp->Write(alg + ".key", key->keyFile, 0600);
  dnsprovider::Config c;
  c.Name = "bind";
  c.Type = "rfc2136";
  c.Zones = {kZone};
  c.CredentialFile = tmp->Sub(alg + ".key");
  c.Server = named->server();
  c.TSIGKeyName = key->name;
  c.TSIGAlgorithm = alg;
  auto provider = dnsprovider::New(c);
  ASSERT_TRUE(provider.ok()) << provider.error().Text();

  // One limit of 120 seconds covers registration and the order together.
  auto ctx = deadline::Context::WithTimeout(deadline::Context(), 120s);
  // The client is given pebble's own CA file, since its HTTPS certificate does not come from a
  // public authority.
  Client client{NewHTTP(pebble->caFile())};
  pki::Key accountKey = *pki::NewServiceKey();
  auto account =
      client.Register(ctx, {.Directory = pebble->Directory(), .Key = accountKey, .AgreeTerms = true});
  ASSERT_TRUE(account.ok()) << account.error().Text();

  // A base name per algorithm, such as hmac-sha256.dns01.test, keeps the records of one run apart
  // from those of the next.
  const std::string base = alg + "." + kZone;
  pki::Key certKey = *pki::NewServiceKey();
  auto issued = client.Obtain(ctx, {.Directory = pebble->Directory(),
                                    .AccountKey = accountKey,
                                    .AccountURI = account->AccountURL,
                                    .Names = {"*." + base, base, "www." + base},
                                    .Key = certKey,
                                    .Solver = std::make_shared<DNSSolver>(*provider)});
  ASSERT_TRUE(issued.ok()) << Problem(issued.error()).Line;

  auto root = pebble->RootPEM();
  ASSERT_TRUE(root.ok()) << root.error().Text();
  // The stream is a temporary, closed at the end of the statement, so the file is complete before
  // openssl reads it.
  std::ofstream(tmp->Sub(alg + "-root.pem")) << *root;
  std::ofstream(tmp->Sub(alg + "-chain.pem")) << pki::CertPEM(issued->Chain);
  std::ofstream(tmp->Sub(alg + "-leaf.pem")) << pki::CertPEM({issued->Leaf});
  // openssl checks the result independently of this code: only the root is an anchor, and the
  // intermediates are passed as untrusted, so the signatures have to link up from the leaf to the
  // root.
  auto verified =
      testing::Run({testsupport::Program("openssl"), "verify", "-CAfile", tmp->Sub(alg + "-root.pem"),
                    "-untrusted", tmp->Sub(alg + "-chain.pem"), tmp->Sub(alg + "-leaf.pem")});
  EXPECT_TRUE(verified.ok()) << verified.error().Text();

  // Three names but two records: "*." + base and base share the first. Both have to be empty again
  // once Obtain has returned.
  for (const auto& name : {"_acme-challenge." + base, "_acme-challenge.www." + base}) {
    auto left = named->TXT(name);
    ASSERT_TRUE(left.ok()) << left.error().Text();
    EXPECT_TRUE(left->empty()) << name << " still holds " << left->front();
  }
}

INSTANTIATE_TEST_SUITE_P(EachAlgorithm, DNS01, ::testing::Values("hmac-sha256", "hmac-sha384", "hmac-sha512"),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores, so
                           // "hmac-sha256" becomes "hmacsha256".
                           std::string n = info.param;
                           std::erase(n, '-');
                           return n;
                         });

}  // namespace
}  // namespace acmecert
