/*
 * These tests take the endpoint from its smallest parts up to a real ACME client. The policy and
 * the own names are checked as plain functions, the issuer is called directly with hand-made
 * requests, and the built server is reached over its loopback listener. The Authority fixture ties
 * these together: it creates a root and an intermediate in a temporary directory, hands out
 * dependencies that point there and collects the log lines. The servers and issuers keep a log
 * callback into the fixture, so a test declares it first and it is destroyed last. The issuer
 * tests rest on the two levels of waiting: a mutex between the issues of one process, and a retry
 * timer for a lock held elsewhere.
 */
#include "acme/server/endpoint/endpoint.h"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <openssl/pem.h>

#include <gtest/gtest.h>

#include "acme/jose/base64url.h"
#include "acme/server/listen/listen.h"
#include "acme/server/testing/client.h"
#include "acme/server/testing/front.h"
#include "internal/proc/run.h"
#include "pki/authority.h"
#include "pki/checks.h"
#include "pki/lock.h"
#include "pki/summary.h"
#include "testsupport/pki.h"
#include "testsupport/programs.h"
#include "testsupport/tempdir.h"

namespace acmeserver {
namespace {

namespace fs = std::filesystem;

TEST(EndpointPolicy, Names) {
  auto policy =
      endpointPolicy({"internal", "lan", "home.arpa"}, {"box.example.internal", "box", "localhost"});
  // An empty error means the order is accepted. A row with several names expects the text for the
  // first one refused, so b.lan, fine in itself, does not save the order that also names
  // a.example.com.
  struct Row {
    std::vector<std::string> names;
    std::string error;
  } rows[] = {
      {{"x.home.arpa"}, ""},
      {{"a.lan", "printer.internal"}, ""},
      {{"box.example.internal"},
       "box.example.internal is a name of this appliance itself, which this endpoint never issues for"},
      {{"box"}, "box is a name of this appliance itself, which this endpoint never issues for"},
      {{"localhost"}, "localhost is a name of this appliance itself, which this endpoint never issues for"},
      {{"lan"}, "lan is not under an internal suffix this endpoint issues for (internal, lan, home.arpa)"},
      {{"*.x.lan"}, "*.x.lan: this endpoint issues for single internal DNS names only, by http-01"},
      {{"10.0.0.1"}, "10.0.0.1: this endpoint issues for single internal DNS names only, by http-01"},
      {{"a.example.com", "b.lan"},
       "a.example.com is not under an internal suffix this endpoint issues for (internal, lan, home.arpa)"},
  };
  for (const Row& r : rows) {
    // The second argument has no effect on the result, as the endpoint's policy leaves that
    // parameter unnamed and judges the names alone.
    base::Error err = policy(r.names, "127.0.0.1:1");
    EXPECT_EQ(err ? err.Text() : "", r.error) << r.names[0];
  }
  // The suffixes are matched as given, lower-cased and without dots.
  EXPECT_FALSE(endpointPolicy({".Corp."}, {})({"a.corp"}, ""));
}

// An installation authority in a temporary tree.
struct Authority {
  Authority() {
    base::Time now = base::Time::Now();
    base::Made made;
    auto a = pki::Create(dir.Sub("pki/authority"), "box", {}, now, made);
    // An ASSERT cannot be used in a constructor, since it returns from the function. A failed
    // creation is therefore only recorded, and root and inter stay as default-constructed.
    EXPECT_TRUE(a.ok()) << a.error().Text();
    if (a) root = a->Root;
    if (a) inter = a->Intermediate;
  }
  // Suffixes stays empty, so a server built from these settings uses the default suffixes. The
  // default port is only a setting: nothing binds it until serveACMEEndpoint is called.
  endpointDeps deps(const std::string& listen = "127.0.0.1:8443") {
    endpointDeps d;
    d.authorityDir = dir.Sub("pki/authority");
    d.fqdn = "box.example.internal";
    d.hostname = [] { return std::string("box"); };
    d.ownNames = ownNames(d.fqdn, "box");
    d.crlBase = "http://box.example.internal/pki/crl/";
    d.now = [] { return base::Time::Now(); };
    d.settings.Listen = listen;
    return d;
  }
  Logf logf() {
    return [this](std::string_view l) {
      // Issues on several threads log at the same time, so both the append here and the copy in
      // Logs are made under the mutex.
      std::lock_guard lock(mu);
      logs.emplace_back(l);
    };
  }
  std::vector<std::string> Logs() {
    std::lock_guard lock(mu);
    return logs;
  }

  testsupport::TempDir dir;
  pki::Cert root, inter;
  std::mutex mu;
  std::vector<std::string> logs;
};

// One set of dependencies is changed step by step, so each expectation builds on the changes
// before it: the FQDN, then the host name when that is empty, then an error when both are, then a
// configured URL, which needs neither name.
TEST(NewACMEEndpoint, BaseURLAndRefusals) {
  Authority a;
  endpointDeps d = a.deps();
  auto srv = newACMEEndpoint(d, nullptr);
  ASSERT_TRUE(srv.ok()) << srv.error().Text();
  EXPECT_EQ((*srv)->DirectoryURL(), "https://box.example.internal/acme/directory");
  d.fqdn = "";
  EXPECT_EQ(newACMEEndpoint(d, nullptr).value()->DirectoryURL(), "https://box/acme/directory");
  d.hostname = [] { return std::string(); };
  EXPECT_EQ(newACMEEndpoint(d, nullptr).error().Text(),
            "acme.endpoint: no baseUrl, and this machine has no name to make one from");
  d.settings.BaseURL = "https://acme.lan/acme";
  EXPECT_EQ(newACMEEndpoint(d, nullptr).value()->DirectoryURL(), "https://acme.lan/acme/directory");
  // With no listen address the result is a null server and not an error, which is how a caller
  // tells an endpoint that is off from one that failed.
  d.settings.Listen = "";
  EXPECT_EQ(newACMEEndpoint(d, nullptr).value(), nullptr);
}

TEST(StartACMEEndpoint, TakenPortIsOneLine) {
  Authority a;
  // Port 0 lets the system pick a free port. The listener stays open to the end of the test, so
  // the endpoint's own bind to the same address must fail.
  auto first = acmeserver::Listening::Bind("127.0.0.1:0");
  ASSERT_TRUE(first.ok());
  auto served = serveACMEEndpoint(a.logf(), a.deps((*first)->Addr()));
  EXPECT_EQ(served, nullptr);
  auto logs = a.Logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_TRUE(logs[0].starts_with("host: certificates: the ACME endpoint is not served: ")) << logs[0];
}

// The endpoint sets no order limit of its own: the server's 1,000 unexpired
// orders hold, answered through the served listener, and no lifetime limit
// stops the next order once the first has expired.
TEST(ServeACMEEndpoint, OrderLimitOfTheServerDefaults) {
  Authority a;
  // The endpoint reads this clock by reference through d.now, so it is declared before served and
  // outlives it.
  acmeserver::testing::Clock clock;
  endpointDeps d = a.deps("127.0.0.1:0");
  d.settings.BaseURL = "https://acme.lan/acme";
  d.now = [&clock] { return clock.Now(); };
  auto served = serveACMEEndpoint(a.logf(), d);
  ASSERT_NE(served, nullptr) << (a.Logs().empty() ? "" : a.Logs()[0]);
  acmeserver::testing::Driver client(acmeserver::testing::OverHTTP(served->Addr()), d.settings.BaseURL);
  acmeserver::testing::Key key = acmeserver::testing::NewKey("P-256");
  std::string kid = client.Register(key);
  ASSERT_FALSE(kid.empty());
  auto order = [&](int i) {
    return client.Post(key, "/new-order",
                       R"({"identifiers":[{"type":"dns","value":"h)" + std::to_string(i) + R"(.internal"}]})",
                       kid);
  };
  for (int i = 0; i < 1000; ++i) {
    auto w = order(i);
    ASSERT_EQ(w.status, 201) << i << ": " << w.body;
    // Order 0 is made at hour 0 and orders 1 to 999 at hour 1, so later a single order can expire
    // while the other 999 still count.
    if (i == 0) clock.Advance(std::chrono::hours(1));  // the first expires an hour before the rest
  }
  auto refused = order(1000);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.Get("Retry-After"), "3600");
  auto why = acmeserver::testing::Read<acmeserver::problem>(refused);
  EXPECT_EQ(why.type, "urn:ietf:params:acme:error:rateLimited");
  EXPECT_EQ(why.detail, "this server holds 1000 orders that have not expired, which is all it takes");

  // The clock now stands 24 hours and one second after order 0, but only 23 hours and one second
  // after the rest. One place is free: order 1001 brings the count from 999 back to 1000, and
  // order 1002 is refused again.
  clock.Advance(std::chrono::hours(23) + std::chrono::seconds(1));  // the first order's day is over
  EXPECT_EQ(order(1001).status, 201);
  EXPECT_EQ(order(1002).status, 429);
}

// Builds a certificate request with an empty common name and the names as DNS alternative names,
// as the issuer takes its names from the separate argument. The parser moves the pointer it is
// given, hence the local one. The caller owns the result, which is null if parsing fails.
ossl::X509ReqPtr request(const std::vector<std::string>& names) {
  std::vector<std::string> sans;
  for (const auto& n : names) sans.push_back("DNS:" + n);
  std::string der = testsupport::CSR({.cn = "", .sans = sans});
  const auto* in = reinterpret_cast<const unsigned char*>(der.data());
  return ossl::X509ReqPtr(d2i_X509_REQ(nullptr, &in, static_cast<long>(der.size())));
}

// Runs one issue on a loop of the test's own.
base::Result<acmeserver::IssuedChain> issue(authorityIssuer& iss, const std::vector<std::string>& names) {
  // With the lock free, the issue is answered inside the call to Issue and run returns at once for
  // lack of work. With the lock busy, the pending retry timer keeps run going until the answer
  // comes. An empty got therefore means the callback was never called.
  boost::asio::io_context ctx;
  std::optional<base::Result<acmeserver::IssuedChain>> got;
  iss.Issue(request(names), names, ctx.get_executor(),
            [&](base::Result<acmeserver::IssuedChain> r) { got = std::move(r); });
  ctx.run();
  if (!got) return base::Error::New("never answered");
  return std::move(*got);
}

TEST(AuthorityIssuer, IssuesFromTheIntermediateWithoutTheRoot) {
  Authority a;
  authorityIssuer iss(a.deps(), a.logf());
  // The first label has the 63 characters DNS allows, and the whole name exceeds the 64 that X.509
  // allows for a common name. It goes second because the issuer takes the first name as the common
  // name.
  std::string longName = std::string(63, 'a') + ".bb.lan";  // 70 characters
  auto got = issue(iss, {"a.lan", longName});
  ASSERT_TRUE(got.ok()) << got.error().Text();
  // Adopt takes over the certificate it is given, so it gets a duplicate and got keeps its own.
  pki::Cert leaf = pki::Cert::Adopt(ossl::X509Ptr(X509_dup(got->leaf.get())));
  EXPECT_EQ(pki::CommonName(leaf), "a.lan");
  EXPECT_EQ(pki::NamesOf(leaf), (std::vector<std::string>{"a.lan", longName}));
  ASSERT_EQ(got->chain.size(), 1u);
  EXPECT_EQ(X509_cmp(got->chain[0].get(), a.inter.get()), 0);
  auto logs = a.Logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_TRUE(logs[0].starts_with("host: certificates: acme endpoint issued a.lan," + longName + " serial="))
      << logs[0];
  EXPECT_NE(logs[0].find(" sha256=" + pki::Fingerprint(leaf) + " until "), std::string::npos) << logs[0];
}

TEST(AuthorityIssuer, WaitsForTheLockWithoutHoldingTheLoop) {
  Authority a;
  authorityIssuer iss(a.deps(), a.logf());
  iss.retry = std::chrono::milliseconds(5);
  // This lock is taken directly, not through the issuer's mutex, so to the issuer it looks like
  // one held by another process and sends it to the retry timer.
  auto held = pki::Lock(a.dir.Sub("pki/authority"), std::chrono::milliseconds(0));
  ASSERT_TRUE(held.ok());
  boost::asio::io_context ctx;
  // Two finalizations at once: each waits, then each issues under the lock.
  std::vector<base::Result<acmeserver::IssuedChain>> got;
  for (const char* name : {"a.lan", "b.lan"}) {
    // Both calls return unanswered, leaving a timer on the loop. The callbacks later run on this
    // thread inside ctx.run, so got needs no lock.
    iss.Issue(request({name}), {name}, ctx.get_executor(),
              [&](base::Result<acmeserver::IssuedChain> r) { got.push_back(std::move(r)); });
  }
  // The loop keeps running other steps while the issues wait.
  int ticks = 0;
  boost::asio::steady_timer tick(ctx);
  // The first call is made before the loop runs, so the release on tick 20 comes after 19 waits of
  // 5 ms, about 95 ms in. Once both answers are there the timer is not set again, and ctx.run can
  // return.
  std::function<void()> again = [&] {
    if (++ticks == 20) (*held)();  // releases the lock
    if (got.size() == 2) return;
    tick.expires_after(std::chrono::milliseconds(5));
    tick.async_wait([&](boost::system::error_code) { again(); });
  };
  again();
  ctx.run();
  ASSERT_EQ(got.size(), 2u);
  for (const auto& g : got) EXPECT_TRUE(g.ok()) << g.error().Text();
  // Fewer than 20 ticks would mean that both issues were answered before the lock was released.
  EXPECT_GE(ticks, 20);
  EXPECT_EQ(a.Logs().size(), 2u);
}

// Issues of this process on several signing threads at once take the lock
// in turn: none finds it held by another of them and waits for a retry (an
// hour here, so one that did would not finish in the test's time).
TEST(AuthorityIssuer, IssuesOnManyThreadsTakeTheLockInTurn) {
  Authority a;
  authorityIssuer iss(a.deps(), a.logf());
  iss.retry = std::chrono::hours(1);
  constexpr int kThreads = 8;
  // The vector has its full size before the threads start, and each thread writes only its own
  // element, so no lock is needed.
  std::vector<std::optional<base::Result<acmeserver::IssuedChain>>> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      boost::asio::io_context ctx;
      const std::string name = "n" + std::to_string(i) + ".lan";
      iss.Issue(request({name}), {name}, ctx.get_executor(),
                [&, i](base::Result<acmeserver::IssuedChain> r) { got[i] = std::move(r); });
      // An issue that took its turn on the mutex is already answered here and the loop has nothing
      // to do. One put on the hour-long timer would still be waiting after 60 seconds, leaving its
      // element empty.
      ctx.run_for(std::chrono::seconds(60));
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_TRUE(got[i].has_value()) << i << " waited for a retry";
    ASSERT_TRUE(got[i]->ok()) << got[i]->error().Text();
    EXPECT_EQ(X509_cmp((*got[i])->chain.at(0).get(), a.inter.get()), 0);
  }
  EXPECT_EQ(a.Logs().size(), static_cast<size_t>(kThreads));
}

// The failure reaches the callback as an error, and nothing is logged because the log line is
// written only once a certificate has been signed.
TEST(AuthorityIssuer, NoAuthority) {
  Authority a;
  endpointDeps d = a.deps();
  d.authorityDir = a.dir.Sub("nothing/here");
  authorityIssuer iss(d, a.logf());
  EXPECT_FALSE(issue(iss, {"a.lan"}).ok());
  EXPECT_TRUE(a.Logs().empty());
}

// lego orders through nginx's /acme/ from the endpoint as the agent serves
// it, answering http-01 on a port of its own that the endpoint's fetch
// dials.
class Lego : public ::testing::TestWithParam<std::string> {};

TEST_P(Lego, GetsACertificateTheDevicesTrust) {
  // A missing program fails the test; it is not skipped.
  for (const char* tool : {"lego", "nginx", "openssl"}) {
    auto found = testsupport::FindProgram(tool);
    ASSERT_TRUE(found.ok()) << found.error().Text();
  }
  Authority a;
  // The port is chosen up front because nginx needs the endpoint's address to start, and the
  // endpoint in turn needs the base URL that nginx is reached at.
  int port = acmeserver::testing::FreePort();
  int httpPort = acmeserver::testing::FreePort();
  ASSERT_NE(port, 0);
  std::string listen = "127.0.0.1:" + std::to_string(port);
  auto front = acmeserver::testing::Front::Start(listen, a.dir.path());
  ASSERT_TRUE(front.ok()) << front.error().Text();
  endpointDeps d = a.deps(listen);
  d.settings.BaseURL = (*front)->base();
  std::string dial = "127.0.0.1:" + std::to_string(httpPort);
  // The server keeps this function, so dial is captured by value. The host and token are passed on
  // unchanged while the connection goes to lego's port, so host.internal need not resolve.
  d.endpointGet = [dial](const acmeserver::Task& t, std::string host, std::string token,
                         acmeserver::Fetched done) {
    acmeserver::HTTPGetVia(t, dial, std::move(host), std::move(token), std::move(done));
  };
  auto served = serveACMEEndpoint(a.logf(), d);
  ASSERT_NE(served, nullptr) << (a.Logs().empty() ? "" : a.Logs()[0]);

  // lego reaches the directory over HTTPS and is told through LEGO_CA_CERTIFICATES to trust the CA
  // of the nginx in front. host.internal is accepted under the default suffix internal.
  auto out =
      proc::Run({.argv = {testsupport::Program("lego"), "--server", (*front)->base() + "/directory", "--path",
                          a.dir.Sub("lego"), "--email", "ops@example.test", "--accept-tos", "-k", GetParam(),
                          "--domains", "host.internal", "--http", "--http.port", dial, "run"},
                 .env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=" + a.dir.path(),
                         "LEGO_CA_CERTIFICATES=" + (*front)->caFile()},
                 .timeout = std::chrono::seconds(90)});
  ASSERT_TRUE(out.ok()) << out.error().Text();
  ASSERT_EQ(out->exit_code, 0) << out->output;

  std::string certs = a.dir.Sub("lego/certificates");
  testsupport::TempDir files;
  files.Write("root.pem", testsupport::ToPEM("CERTIFICATE", a.root.DER()));
  // Only the root is given as trusted. The issuer file is passed as untrusted, so the check
  // succeeds only if the leaf chains through that intermediate to the root.
  auto verify =
      proc::Run({.argv = {testsupport::Program("openssl"), "verify", "-CAfile", files.Sub("root.pem"),
                          "-untrusted", certs + "/host.internal.issuer.crt", certs + "/host.internal.crt"}});
  ASSERT_TRUE(verify.ok());
  EXPECT_EQ(verify->exit_code, 0) << verify->output;
  // The leaf and the intermediate, never the root.
  std::ifstream in(certs + "/host.internal.crt");
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  std::string bundle((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t blocks = 0;
  for (size_t at = bundle.find("-----BEGIN CERTIFICATE-----"); at != std::string::npos;
       at = bundle.find("-----BEGIN CERTIFICATE-----", at + 1)) {
    ++blocks;
  }
  EXPECT_EQ(blocks, 2u) << bundle;
  bool logged = false;
  // The log also holds other lines, such as the one saying the endpoint is served, so the whole of
  // it is searched.
  for (const auto& l : a.Logs())
    logged |= l.starts_with("host: certificates: acme endpoint issued host.internal serial=");
  EXPECT_TRUE(logged);
}

INSTANTIATE_TEST_SUITE_P(Keys, Lego, ::testing::Values("ec256", "rsa2048"));

// name becomes part of the test's name through the generator at the end, so it must be unique and
// use only letters, digits and underscores.
struct NamesCase {
  std::string name;
  std::string fqdn;
  std::string hostname;
  std::vector<std::string> want;
};

class OwnNames : public ::testing::TestWithParam<NamesCase> {};

TEST_P(OwnNames, FQDNThenHostName) {
  const NamesCase& c = GetParam();
  EXPECT_EQ(ownNames(c.fqdn, c.hostname), c.want);
}

// In same_name_twice, box and BOX both become box and the list keeps the two. The repeat does no
// harm later, as endpointPolicy puts the own names into a set.
INSTANTIATE_TEST_SUITE_P(
    ownNames, OwnNames,
    ::testing::Values(NamesCase{"both_lower_cased", "Box.Example.LAN", "BOX", {"box.example.lan", "box"}},
                      NamesCase{"fqdn_only", "box.example.lan", "", {"box.example.lan"}},
                      NamesCase{"hostname_only", "", "Box", {"box"}},
                      NamesCase{"same_name_twice", "box", "BOX", {"box", "box"}},
                      NamesCase{"none", "", "", {}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace acmeserver
