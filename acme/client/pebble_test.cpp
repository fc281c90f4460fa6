// The client against pebble, a real ACME server: pebble resolves the test
// zone through bind9 and fetches http-01 answers from nginx, which serves
// the web root the client writes to. pebble refuses a few good nonces as
// bad, so the retry policy is exercised too.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "acme/client/client.h"
#include "acme/client/problem.h"
#include "acme/client/providers.h"
#include "acme/client/testing/peers.h"
#include "acme/jose/base64url.h"
#include "pki/authority.h"
#include "pki/checks.h"
#include "pki/material.h"
#include "testsupport/platform.h"
#include "testsupport/programs.h"
#include "testsupport/tempdir.h"

namespace acmecert {
namespace {

using namespace std::chrono_literals;

const std::string kZone = "acme.test";

// A web-root solver that counts its calls and can fail its clean-up.
class Counting : public Solver {
 public:
  explicit Counting(std::string dir) : w(std::move(dir)) {}
  base::Error Present(const deadline::Context& ctx, const std::string& d, const std::string& t,
                      const std::string& ka) override {
    // Counted before the call is passed on, so a Present that fails counts as well.
    ++presents;
    return w.Present(ctx, d, t, ka);
  }
  base::Error CleanUp(const deadline::Context& ctx, const std::string& d, const std::string& t,
                      const std::string& ka) override {
    ++cleanUps;
    // Returns before w is asked, so the answer file stays on disk and the test has to remove it.
    if (failCleanUp) return base::Error::New("the stand-in refuses to clean up");
    return w.CleanUp(ctx, d, t, ka);
  }
  std::string Type() const override { return w.Type(); }
  Webroot w;
  std::atomic<int> presents{0}, cleanUps{0};
  bool failCleanUp = false;
};

// Passes requests on and remembers them.
class Recording : public HTTP {
 public:
  explicit Recording(std::shared_ptr<HTTP> next) : next_(std::move(next)) {}
  base::Result<libcurl::Response> Do(const deadline::Context& ctx, const libcurl::Request& r) override {
    {
      // The lock covers the list alone and is gone before the request is passed on, so a slow
      // answer does not hold up other callers here.
      std::lock_guard lock(mu);
      sent.push_back(r.method + " " + r.url);
    }
    return next_->Do(ctx, r);
  }
  std::mutex mu;
  std::vector<std::string> sent;

 private:
  std::shared_ptr<HTTP> next_;
};

// Starts one name server, one web server and two pebbles for the whole suite. The tests share
// them, so what one test does to a server lasts: ObtainThroughNginx stops the web server, and a
// test run after it could no longer validate a name.
class Pebble : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp = new testsupport::TempDir();
    // nginx's workers run as another user: they must reach the web root.
    ::chmod(tmp->path().c_str(), 0755);
    for (auto d : {"named", "nginx", "pebble", "pebble-eab"}) tmp->Mkdir(d);
    webroot = tmp->Sub("www");
    // The name and web servers come first because both pebbles are given their ports.
    auto n = testing::Named::Start(tmp->Sub("named"), kZone);
    // A failed ASSERT leaves this function at once; the pointers not yet set stay null, which
    // delete in TearDownTestSuite accepts.
    ASSERT_TRUE(n.ok()) << n.error().Text();
    named = n->release();
    auto w = testing::WebRoot::Start(tmp->Sub("nginx"), webroot);
    ASSERT_TRUE(w.ok()) << w.error().Text();
    web = w->release();
    // ObtainThroughNginx depends on authzReuse here: its second order expects no new call to the
    // solver.
    auto p = testing::Pebble::Start(tmp->Sub("pebble"),
                                    {.httpPort = web->port(), .dnsPort = named->port(), .authzReuse = 100, .nonceReject = 1});
    ASSERT_TRUE(p.ok()) << p.error().Text();
    pebble = p->release();
    // The second pebble is given kid-1 with kMAC, so registering there takes a binding, while the
    // first needs none.
    auto e =
        testing::Pebble::Start(tmp->Sub("pebble-eab"),
                               {.httpPort = web->port(), .dnsPort = named->port(), .eab = {{"kid-1", kMAC}}});
    ASSERT_TRUE(e.ok()) << e.error().Text();
    eab = e->release();
  }
  void SetUp() override { testsupport::SkipIfSuiteSkipped(); }
  static void TearDownTestSuite() {
    // Reverse order of the start: the pebbles go before the servers they use, and the directory
    // that holds their files goes last.
    delete eab;
    delete pebble;
    delete web;
    delete named;
    delete tmp;
  }

  static Client client(const testing::Pebble& p) { return Client{NewHTTP(p.caFile())}; }
  // Each call starts its own 120 seconds, so earlier steps of a test do not use up the time of
  // later ones.
  static deadline::Context ctx() { return deadline::Context::WithTimeout(deadline::Context(), 120s); }

  // A new account at the plain pebble.
  static std::pair<pki::Key, std::string> account() {
    pki::Key key = *pki::NewServiceKey();
    auto got =
        client(*pebble).Register(ctx(), {.Directory = pebble->Directory(), .Key = key, .AgreeTerms = true});
    // EXPECT rather than ASSERT, which cannot be used in a function that returns a value; callers
    // see a failure as an empty URL.
    EXPECT_TRUE(got.ok()) << got.error().Text();
    return {key, got.ok() ? got->AccountURL : ""};
  }

  static inline testsupport::TempDir* tmp = nullptr;
  static inline std::string webroot;
  static inline testing::Named* named = nullptr;
  static inline testing::WebRoot* web = nullptr;
  static inline testing::Pebble* pebble = nullptr;
  static inline testing::Pebble* eab = nullptr;
  // Kept in base64url because pebble is given this form and the test decodes it with DecodeEABKey,
  // so both sides hold the same 32 bytes.
  static inline const std::string kMAC = jose::Base64URL("a MAC key of thirty-two bytes!!!");
};

TEST_F(Pebble, RegisterAndTerms) {
  auto terms = client(*pebble).TermsOf(ctx(), pebble->Directory());
  ASSERT_TRUE(terms.ok()) << terms.error().Text();
  EXPECT_EQ(terms->TermsOfService, "data:text/plain,Do%20what%20thou%20wilt");
  EXPECT_FALSE(terms->EABRequired);

  pki::Key key = *pki::NewServiceKey();
  Registration r{
      .Directory = pebble->Directory(), .Key = key, .Email = "ops@example.org", .AgreeTerms = true};
  auto first = client(*pebble).Register(ctx(), r);
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_TRUE(first->AccountURL.starts_with("https://127.0.0.1:")) << first->AccountURL;
  EXPECT_EQ(first->TermsOfService, "data:text/plain,Do%20what%20thou%20wilt");
  // The same key again: the account it has, no second one.
  auto second = client(*pebble).Register(ctx(), r);
  ASSERT_TRUE(second.ok()) << second.error().Text();
  EXPECT_EQ(second->AccountURL, first->AccountURL);
}

TEST_F(Pebble, RegisterWithExternalAccountBinding) {
  auto terms = client(*eab).TermsOf(ctx(), eab->Directory());
  ASSERT_TRUE(terms.ok()) << terms.error().Text();
  EXPECT_TRUE(terms->EABRequired);

  // Wraps the real transport, so the requests still reach pebble while the test can see their
  // methods.
  auto rec = std::make_shared<Recording>(NewHTTP(eab->caFile()));
  pki::Key key = *pki::NewServiceKey();
  auto refused = Client{rec}.Register(ctx(), {.Directory = eab->Directory(), .Key = key, .AgreeTerms = true});
  ASSERT_FALSE(refused.ok());
  // This wording is the client's own, not the CA's; the loop after it shows that the refusal came
  // before a POST went out.
  EXPECT_EQ(
      refused.error().Text(),
      "this provider needs external account binding: send eab_kid and eab_hmac from the account on its site");
  for (const auto& s : rec->sent) EXPECT_FALSE(s.starts_with("POST")) << s;  // no account request

  auto mac = DecodeEABKey(kMAC);
  ASSERT_TRUE(mac.ok());
  auto bound = client(*eab).Register(ctx(), {.Directory = eab->Directory(),
                                             .Key = key,
                                             .AgreeTerms = true,
                                             .EABKeyID = "kid-1",
                                             .EABMACKey = *mac});
  ASSERT_TRUE(bound.ok()) << bound.error().Text();
  EXPECT_FALSE(bound->AccountURL.empty());

  // A new key, because the old one now has an account here; the MAC key is as long as the right
  // one and differs in its bytes alone, so the refusal is about the value.
  auto wrong = client(*eab).Register(ctx(), {.Directory = eab->Directory(),
                                             .Key = *pki::NewServiceKey(),
                                             .AgreeTerms = true,
                                             .EABKeyID = "kid-1",
                                             .EABMACKey = base::Secret("another MAC key of 32 bytes!!!!!")});
  ASSERT_FALSE(wrong.ok());
  EXPECT_TRUE(Problem(wrong.error()).Line.starts_with("the CA refused (")) << Problem(wrong.error()).Line;
}

TEST_F(Pebble, ObtainThroughNginx) {
  auto registered = account();
  pki::Key& accountKey = registered.first;
  std::string& accountURL = registered.second;
  ASSERT_FALSE(accountURL.empty());
  // One solver serves the four orders, so its counters run on from order to order.
  auto solver = std::make_shared<Counting>(webroot);
  std::vector<std::string> lines;
  std::mutex mu;
  // Each order gets a new client and deadline but shares the account, the solver and lines, so the
  // log searches below also see lines of earlier orders.
  auto order = [&](std::vector<std::string> names, const pki::Key& key) {
    return client(*pebble).Obtain(ctx(), {.Directory = pebble->Directory(),
                                          .AccountKey = accountKey,
                                          .AccountURI = accountURL,
                                          .Names = std::move(names),
                                          .Key = key,
                                          .Solver = solver,
                                          .Logf = [&](const std::string& l) {
                                            std::lock_guard lock(mu);
                                            lines.push_back(l);
                                          }});
  };
  const std::string answers = webroot + "/.well-known/acme-challenge";
  // Two DNS names and an IP address, so three challenges are answered and the counters below read
  // 3.
  const std::vector<std::string> names = {"a." + kZone, "b." + kZone, "127.0.0.1"};

  // Under umask 077: nginx must still read what the solver writes.
  pki::Key key = *pki::NewServiceKey();
  mode_t old = ::umask(077);
  // The umask holds for the whole process, so it is put back before an ASSERT can leave the test.
  auto issued = order(names, key);
  ::umask(old);
  ASSERT_TRUE(issued.ok()) << Problem(issued.error()).Line;
  EXPECT_EQ(solver->presents, 3);
  EXPECT_EQ(solver->cleanUps, 3);
  EXPECT_TRUE(std::filesystem::is_empty(answers));
  EXPECT_TRUE(pki::KeyMatches(issued->Leaf, key));
  ASSERT_EQ(issued->Chain.size(), 1u);  // one intermediate, no root
  EXPECT_FALSE(pki::SelfSigned(issued->Chain[0]));
  EXPECT_FALSE(issued->OrderURL.empty());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "http-01 for a.acme.test: answer in place; asking the CA to look"),
            lines.end());

  auto root = pebble->RootPEM();
  ASSERT_TRUE(root.ok()) << root.error().Text();
  // The unnamed stream closes at the end of the statement, so the file is complete before openssl
  // reads it.
  std::ofstream(tmp->Sub("root.pem")) << *root;
  std::ofstream(tmp->Sub("chain.pem")) << pki::CertPEM(issued->Chain);
  std::ofstream(tmp->Sub("leaf.pem")) << pki::CertPEM({issued->Leaf});
  // An outside check of the chain: the root alone is trusted and the intermediate is offered as
  // untrusted, so openssl has to build the path from leaf to root itself.
  auto verified = testing::Run({testsupport::Program("openssl"), "verify", "-CAfile", tmp->Sub("root.pem"),
                                "-untrusted", tmp->Sub("chain.pem"), tmp->Sub("leaf.pem")});
  EXPECT_TRUE(verified.ok()) << verified.error().Text();

  // pebble reuses every valid authorization: no solver is called again.
  auto again = order(names, *pki::NewServiceKey());
  ASSERT_TRUE(again.ok()) << Problem(again.error()).Line;
  // With fresh validations this would be 6.
  EXPECT_EQ(solver->presents, 3);

  // A clean-up that fails is logged and does not fail the order.
  solver->failCleanUp = true;
  // A name not ordered before, so there is no authorization to reuse and the clean-up is reached.
  auto logged = order({"c." + kZone}, *pki::NewServiceKey());
  ASSERT_TRUE(logged.ok()) << Problem(logged.error()).Line;
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "http-01 for c.acme.test: cleaning up: the stand-in refuses to clean up"),
            lines.end());
  // Removes the answer the refused clean-up left, which would make the last is_empty check fail.
  for (const auto& e : std::filesystem::directory_iterator(answers)) std::filesystem::remove(e.path());
  solver->failCleanUp = false;

  // Nobody serves the answer: the validation fails, and the answer goes.
  web->Stop();
  // Again a new name: a reused authorization would let the order succeed even with the web server
  // down.
  auto failed = order({"down." + kZone}, *pki::NewServiceKey());
  ASSERT_FALSE(failed.ok());
  auto line = Problem(failed.error());
  EXPECT_TRUE(line.Line.starts_with("the CA could not validate down.acme.test: ")) << line.Line;
  EXPECT_FALSE(line.RateLimited);
  EXPECT_TRUE(std::filesystem::is_empty(answers));
}

}  // namespace
}  // namespace acmecert
