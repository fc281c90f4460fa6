/*
 * Runs finalization through a test server: an order is made ready over http-01, a certificate
 * request is posted, and both the answer and the order as read back afterwards are checked. A
 * table covers which requests match an order's names, and single tests cover bad requests, orders
 * that are not ready and issuers that fail. Two further issuers stop an issue midway, one by
 * keeping its callback and one by blocking its thread, so that a test can act while the order is
 * processing. A finalize call waits for its answer, so those tests make it from a thread of their
 * own and let the issuer go before joining.
 */
#include <condition_variable>
#include <future>
#include <thread>

#include <openssl/pem.h>

#include <gtest/gtest.h>

#include "acme/jose/base64url.h"
#include "acme/server/server.h"
#include "acme/server/testing/client.h"
#include "testsupport/pki.h"

namespace acmeserver {
namespace {

using testing::Account;
using testing::AuthzView;
using testing::Harness;
using testing::KeyAuthorization;
using testing::OrderView;
using testing::Read;
using testing::Responder;

// Takes the request as raw DER and wraps it in the JSON body that finalize decodes.
std::string payload(const std::string& der) { return R"({"csr":")" + jose::Base64URL(der) + "\"}"; }

// Issues from one authority: the leaf names what the order names, and one
// intermediate goes after it. Counts the calls.
struct TestAuthority {
  testsupport::Cert ca = testsupport::Authority("test ca");
  // Atomic, because the issuer runs on the server's signing threads while the test reads the count
  // from its own.
  std::atomic<int> calls{0};
  // The returned issuer holds a bare pointer to this authority, so the authority has to outlive
  // the server. The tests declare it before the server, which makes it the last to be destroyed.
  std::shared_ptr<Issuer> issuer() {
    return std::make_shared<testing::FuncIssuer>(
        [this](X509_REQ*, const std::vector<std::string>& names) -> base::Result<IssuedChain> {
          ++calls;
          std::vector<std::string> sans;
          for (const auto& n : names) sans.push_back("DNS:" + n);
          testsupport::Cert leaf = testsupport::Issue({.subject = {{"CN", names.at(0)}}, .sans = sans}, &ca);
          IssuedChain c;
          c.leaf = std::move(leaf.cert);
          // The chain owns its certificates, so it gets a duplicate and ca keeps its own for
          // signing and for the comparison in the test.
          c.chain.push_back(ossl::X509Ptr(X509_dup(ca.cert.get())));
          return c;
        });
  }
};

// An order of the names, made ready through http-01.
struct Ready {
  Ready(std::vector<std::string> names, std::shared_ptr<Issuer> issuer) : h(opts(std::move(issuer))) {
    a = h.NewAccount();
    HTTPResponse w = h.Order(a, names);
    order = std::string(w.Get("Location"));
    OrderView o = Read<OrderView>(w);
    finalize = o.finalize;
    for (const std::string& url : o.authorizations) {
      for (const auto& c : Read<AuthzView>(h.As(a, url, "")).challenges) {
        if (c.type != "http-01") continue;
        // The answer is in place before the challenge is posted, because the post is what lets the
        // server start fetching it.
        responder.Set(c.token, KeyAuthorization(a, c.token));
        h.As(a, c.url, "{}");
      }
      // EXPECT and not ASSERT, since a fatal assertion returns from its function and cannot be
      // used in a constructor.
      EXPECT_EQ(h.Settled(a, url).status, "valid");
    }
    EXPECT_EQ(Read<OrderView>(h.As(a, order, "")).status, "ready");
  }
  Options opts(std::shared_ptr<Issuer> issuer) {
    Options o;
    o.Issuer = std::move(issuer);
    o.HTTPGet = responder.Getter();
    return o;
  }

  // Declared before h on purpose: members are built in this order, and opts takes the responder's
  // getter while h is being built.
  Responder responder;
  Harness h;
  Account a;
  std::string order, finalize;
};

struct Case {
  // Becomes part of the test's name through the generator at the end of the table, so it may hold
  // only letters, digits and underscores.
  std::string name;
  std::vector<std::string> orderNames;
  testsupport::CSRSpec csr;
  std::string detail;  // the badCSR refusal; "" when issued
};

class Finalize : public ::testing::TestWithParam<Case> {};

// Each row posts one request to an order that is ready. A refusal must carry the exact sentence,
// turn the order invalid and leave the issuer uncalled; a success is followed through to the
// download of the chain.
TEST_P(Finalize, Table) {
  const Case& c = GetParam();
  TestAuthority ca;
  Ready r(c.orderNames, ca.issuer());
  HTTPResponse w = r.h.As(r.a, r.finalize, payload(testsupport::CSR(c.csr)));
  // Read before the branch, so both outcomes are checked against what the server stored and not
  // just against what it answered.
  OrderView after = Read<OrderView>(r.h.As(r.a, r.order, ""));
  if (!c.detail.empty()) {
    EXPECT_EQ(w.status, 400) << w.body;
    auto p = Read<problem>(w);
    EXPECT_EQ(p.type, "urn:ietf:params:acme:error:badCSR");
    EXPECT_EQ(p.detail, c.detail);
    EXPECT_EQ(after.status, "invalid");
    EXPECT_EQ(ca.calls, 0);
    return;
  }
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(w.Get("Location"), r.order);
  OrderView o = Read<OrderView>(w);
  EXPECT_EQ(o.status, "valid");
  ASSERT_FALSE(o.certificate.empty());
  EXPECT_EQ(after.certificate, o.certificate);
  // An empty payload makes this a POST-as-GET, the signed form of a read in ACME.
  HTTPResponse cert = r.h.As(r.a, o.certificate, "");
  ASSERT_EQ(cert.status, 200);
  EXPECT_EQ(cert.Get("Content-Type"), "application/pem-certificate-chain");
  EXPECT_FALSE(cert.Get("Replay-Nonce").empty());
  EXPECT_TRUE(cert.body.ends_with(ca.ca.PEM())) << cert.body;  // the leaf first, then the chain
  // The search starts at 1 to step over the leaf's own first line. The next certificate must begin
  // exactly where the authority's PEM does, so nothing stands between them: in a body of 1500
  // bytes with an authority of 700, that is at 800.
  EXPECT_EQ(cert.body.find("-----BEGIN CERTIFICATE-----", 1), cert.body.size() - ca.ca.PEM().size());
  // A second account with a valid key of its own gets the answer for a missing certificate, so it
  // learns nothing about whether one exists.
  Account other = r.h.NewAccount();
  HTTPResponse theirs = r.h.As(other, o.certificate, "");
  EXPECT_EQ(theirs.status, 404);
  EXPECT_EQ(Read<problem>(theirs).detail, "no such certificate");
}

// The refusals follow the order of the checks in csrNamesMatch: common name, count, then single
// names. In repeat_counts_once two spellings fold to one name against two. In one_missing and
// trailing_dot the counts agree, so the refusal comes from the search for a name. The long name
// has 63 + 7 = 70 characters, more than the 64 a common name may have, so that request carries
// none.
INSTANTIATE_TEST_SUITE_P(
    Table, Finalize,
    ::testing::Values(
        Case{"names_in_capitals_no_cn",
             {"a.lan", "b.lan"},
             {.cn = "", .sans = {"DNS:B.LAN", "DNS:A.Lan"}},
             ""},
        Case{"cn_among_names", {"a.lan"}, {.cn = "A.lan", .sans = {"DNS:a.lan"}}, ""},
        Case{"sha1_signature", {"a.lan"}, {.cn = "", .sans = {"DNS:a.lan"}, .digest = EVP_sha1}, ""},
        Case{"rsa_key",
             {"a.lan"},
             {.cn = "", .sans = {"DNS:a.lan"}, .key = testsupport::KeyType::kRSA2048},
             ""},
        Case{"seventy_character_name",
             {std::string(63, 'a') + ".bb.lan"},
             {.cn = "", .sans = {"DNS:" + std::string(63, 'a') + ".bb.lan"}},
             ""},
        Case{"one_name_more",
             {"a.lan"},
             {.cn = "", .sans = {"DNS:a.lan", "DNS:b.lan"}},
             "the request names 2 names and the order 1"},
        Case{"cn_not_among_names",
             {"a.lan"},
             {.cn = "c.lan", .sans = {"DNS:a.lan"}},
             R"(the common name "c.lan" is not among the names)"},
        Case{"repeat_counts_once",
             {"a.lan", "b.lan"},
             {.cn = "", .sans = {"DNS:a.lan", "DNS:A.LAN"}},
             "the request names 1 names and the order 2"},
        Case{"one_missing",
             {"a.lan", "b.lan"},
             {.cn = "", .sans = {"DNS:a.lan", "DNS:c.lan"}},
             R"(the request does not name "b.lan")"},
        Case{"trailing_dot",
             {"a.lan"},
             {.cn = "", .sans = {"DNS:a.lan."}},
             R"(the request does not name "a.lan")"}),
    [](const auto& i) { return i.param.name; });

TEST(CSRNames, MappedAddressMatchesDotted) {
  std::string der = testsupport::CSR({.cn = "", .sans = {"IP:::ffff:10.0.0.1", "DNS:A.lan"}});
  const auto* in = reinterpret_cast<const unsigned char*>(der.data());
  ossl::X509ReqPtr req(d2i_X509_REQ(nullptr, &in, static_cast<long>(der.size())));
  ASSERT_TRUE(req);
  EXPECT_FALSE(csrNamesMatch(req.get(), {"10.0.0.1", "a.lan"}).has_value());
}

// The request itself is refused before any order is looked at, so an order
// that does not exist is not what the client hears about.
TEST(Finalize, BadRequestsBeforeTheOrder) {
  Harness h;
  Account a = h.NewAccount();
  // Sound in itself, so the last row passes all the checks of the request and is refused for the
  // missing order alone.
  std::string der = testsupport::CSR({.cn = "", .sans = {"DNS:a.lan"}});
  std::string broken = der;
  // The signature is the last field of a request, so one flipped bit here leaves the structure
  // around it whole and the refusal comes from the signature check.
  broken[broken.size() - 5] ^= 0x01;  // inside the signature
  // Only the start of the detail is compared, because what follows may be the library's own
  // wording. In the second row, + and = are what make the text fail: base64url uses - in place of
  // +, and ACME leaves out the padding.
  struct Row {
    std::string name, payload;
    int status;
    std::string type, detailStart;
  } rows[] = {
      {"post_as_get", "", 400, "malformed", ""},
      {"not_base64url", R"({"csr":"a+b="})", 400, "badCSR", "not base64url: "},
      {"not_a_request", R"({"csr":"AAAA"})", 400, "badCSR", ""},
      {"bad_signature", payload(broken), 400, "badCSR", "the request's signature: "},
      {"no_such_order", payload(der), 404, "malformed", "no such order"},
  };
  for (const Row& r : rows) {
    HTTPResponse w = h.As(a, "/finalize/nothing", r.payload);
    EXPECT_EQ(w.status, r.status) << r.name << ": " << w.body;
    auto p = Read<problem>(w);
    EXPECT_EQ(p.type, "urn:ietf:params:acme:error:" + r.type) << r.name;
    EXPECT_TRUE(p.detail.starts_with(r.detailStart)) << r.name << ": " << p.detail;
  }
}

TEST(Finalize, NotReadyKeepsItsStatus) {
  TestAuthority ca;
  // The options are built by a lambda called on the spot, so the harness gets its issuer at
  // construction.
  Harness h([&] {
    Options o;
    o.Issuer = ca.issuer();
    return o;
  }());
  Account a = h.NewAccount();
  // No challenge is answered for this order, so it stays pending and finalize has to refuse it.
  HTTPResponse w = h.Order(a, {"a.lan"});
  OrderView o = Read<OrderView>(w);
  HTTPResponse got = h.As(a, o.finalize, payload(testsupport::CSR({.cn = "", .sans = {"DNS:a.lan"}})));
  EXPECT_EQ(got.status, 403);
  auto p = Read<problem>(got);
  EXPECT_EQ(p.type, "urn:ietf:params:acme:error:orderNotReady");
  EXPECT_EQ(p.detail, "the order is pending, not ready");
  // Unlike a request with the wrong names, one that comes too early costs the order nothing: it
  // can still be made ready and finalized.
  EXPECT_EQ(Read<OrderView>(h.As(a, std::string(w.Get("Location")), "")).status, "pending");
}

TEST(Finalize, IssuerFailureInvalidatesTheOrder) {
  auto issuer = std::make_shared<testing::FuncIssuer>(
      [](X509_REQ*, const std::vector<std::string>&) -> base::Result<IssuedChain> {
        return base::Error::New("the authority is not there");
      });
  // The request matches the order, so the failure can come only from the issuer.
  Ready r({"a.lan"}, issuer);
  HTTPResponse w = r.h.As(r.a, r.finalize, payload(testsupport::CSR({.cn = "", .sans = {"DNS:a.lan"}})));
  EXPECT_EQ(w.status, 500);
  auto p = Read<problem>(w);
  EXPECT_EQ(p.type, "urn:ietf:params:acme:error:serverInternal");
  EXPECT_EQ(p.detail, "issuing: the authority is not there");
  OrderView after = Read<OrderView>(r.h.As(r.a, r.order, ""));
  EXPECT_EQ(after.status, "invalid");
  ASSERT_TRUE(after.error.has_value());
  // The order keeps the same problem the client was sent, so a client that lost the answer can
  // still read the reason from the order.
  EXPECT_EQ(after.error->detail, p.detail);
  // Finished orders name their status.
  HTTPResponse again = r.h.As(r.a, r.finalize, payload(testsupport::CSR({.cn = "", .sans = {"DNS:a.lan"}})));
  EXPECT_EQ(Read<problem>(again).detail, "the order is invalid, not ready");
}

// An issuer that holds each issue until the test lets it go.
class HeldIssuer : public Issuer {
 public:
  // Returns at once with the callback kept, so the order stays in processing while no thread is
  // held.
  void Issue(ossl::X509ReqPtr, std::vector<std::string>, Executor, IssueDone done) override {
    std::lock_guard lock(mu_);
    held_.push_back(std::move(done));
    cv_.notify_all();
  }
  bool WaitHeld(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::minutes(1), [&] { return held_.size() >= n; });
  }
  // make is a plain function pointer, so a lambda passed here cannot capture. It is called once
  // for each callback, as an issued chain is moved and cannot be shared.
  void Release(base::Result<IssuedChain> (*make)()) {
    std::vector<IssueDone> all;
    {
      std::lock_guard lock(mu_);
      // The callbacks are taken out under the lock and run after it, because they enter the
      // server's code, and one that led back to Issue would otherwise block on mu_.
      all.swap(held_);
    }
    for (auto& d : all) d(make());
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<IssueDone> held_;
};

// While an issue waits, other requests are answered; an order swept while
// its issue ran keeps no chain and is answered as gone.
TEST(Finalize, SweptWhileIssuing) {
  auto issuer = std::make_shared<HeldIssuer>();
  Ready r({"a.lan"}, issuer);
  std::promise<HTTPResponse> answered;
  std::thread client([&] {
    answered.set_value(r.h.As(r.a, r.finalize, payload(testsupport::CSR({.cn = "", .sans = {"DNS:a.lan"}}))));
  });
  // From here on the order is known to be processing and its callback held, so the checks below do
  // not race with the client's thread.
  ASSERT_TRUE(issuer->WaitHeld(1));
  EXPECT_EQ(r.h.d().Do("GET", "/directory").status, 200);
  EXPECT_EQ(Read<OrderView>(r.h.As(r.a, r.order, "")).status, "processing");
  // Refused at once by the status, so this call does not reach the issuer and can be made from the
  // test's own thread.
  HTTPResponse second = r.h.As(r.a, r.finalize, payload(testsupport::CSR({.cn = "", .sans = {"DNS:a.lan"}})));
  EXPECT_EQ(Read<problem>(second).detail, "the order is processing, not ready");
  // Moves the harness's clock and does not sleep; the order made next is what triggers the sweep.
  r.h.clock.Advance(std::chrono::hours(25));
  ASSERT_EQ(r.h.Order(r.a, {"b.lan"}).status, 201);  // sweeps the first
  // The issue succeeds with a real certificate, so the 404 below comes from the order being gone
  // and not from a failed issue.
  issuer->Release([]() -> base::Result<IssuedChain> {
    testsupport::Cert c = testsupport::Authority("x");
    IssuedChain ch;
    ch.leaf = std::move(c.cert);
    return ch;
  });
  client.join();
  HTTPResponse w = answered.get_future().get();
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(Read<problem>(w).detail, "no such order");
  EXPECT_EQ(ServerPeer::Objects(r.h.server())[3], 0u);  // no chain kept
}

// An issuer that signs on the thread it is called on and holds it there,
// as a slow signing does, until the test lets every issue go.
class BlockingIssuer : public Issuer {
 public:
  // The wait gives up mu_ while it blocks, so a second call can enter and be counted beside the
  // first. The callback runs on this same thread, after the lock is released.
  void Issue(ossl::X509ReqPtr, std::vector<std::string> names, Executor, IssueDone done) override {
    {
      std::unique_lock lock(mu_);
      ++inside_;
      cv_.notify_all();
      // Bounded, so a server that runs issues one at a time fails the test
      // rather than hanging it.
      cv_.wait_for(lock, std::chrono::minutes(2), [&] { return released_; });
    }
    testsupport::Cert c = testsupport::Issue({.subject = {{"CN", names.at(0)}}, .sans = {"DNS:" + names.at(0)}});
    IssuedChain ch;
    ch.leaf = std::move(c.cert);
    done(std::move(ch));
  }
  // Gives up after 30 seconds, well inside the two minutes an issue may be held. If issues ran one
  // at a time, the second would still be outside by then and the test would see false.
  bool WaitInside(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return inside_ >= n; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    // Stays true, so an issue that arrives after the release passes straight through.
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int inside_ = 0;
  bool released_ = false;
};

// A signing holds up neither the validations nor another signing: while one
// issue holds its thread, another order's challenge is validated and its
// issue starts beside the first; both are answered as before.
TEST(Finalize, SigningRunsOffTheValidationLoopAndSideBySide) {
  auto issuer = std::make_shared<BlockingIssuer>();
  Ready r({"a.lan"}, issuer);
  // The second order is still pending at this point; its challenge is answered only once the first
  // signing is under way.
  HTTPResponse second = r.h.Order(r.a, {"b.lan"});
  const std::string secondOrder(second.Get("Location"));
  const OrderView o2 = Read<OrderView>(second);

  std::promise<HTTPResponse> first, other;
  std::thread one([&] {
    first.set_value(r.h.As(r.a, r.finalize, payload(testsupport::CSR({.cn = "", .sans = {"DNS:a.lan"}}))));
  });
  // Without this wait the second validation could finish before the first signing began, and the
  // test would prove nothing about the two running together.
  ASSERT_TRUE(issuer->WaitInside(1));

  ASSERT_EQ(o2.authorizations.size(), 1u);
  for (const auto& c : Read<AuthzView>(r.h.As(r.a, o2.authorizations[0], "")).challenges) {
    if (c.type != "http-01") continue;
    r.responder.Set(c.token, KeyAuthorization(r.a, c.token));
    r.h.As(r.a, c.url, "{}");
  }
  // Reached while the first issue still holds its thread, which shows that validation does not
  // wait for it.
  EXPECT_EQ(r.h.Settled(r.a, o2.authorizations[0]).status, "valid");
  std::thread two([&] {
    other.set_value(r.h.As(r.a, o2.finalize, payload(testsupport::CSR({.cn = "", .sans = {"DNS:b.lan"}}))));
  });
  // EXPECT and not ASSERT, so that a failure still goes on to release the issuer and join both
  // threads.
  EXPECT_TRUE(issuer->WaitInside(2));
  issuer->Release();
  one.join();
  two.join();
  // Read after both joins, so each promise already has its answer.
  for (auto* p : {&first, &other}) {
    HTTPResponse w = p->get_future().get();
    ASSERT_EQ(w.status, 200) << w.body;
    EXPECT_EQ(Read<OrderView>(w).status, "valid");
  }
  EXPECT_EQ(Read<OrderView>(r.h.As(r.a, secondOrder, "")).status, "valid");
}

}  // namespace
}  // namespace acmeserver
