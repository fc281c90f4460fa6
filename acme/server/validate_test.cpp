#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <poll.h>
#include <regex>
#include <thread>

#include <arpa/inet.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "acme/jose/base64url.h"
#include "acme/server/server.h"
#include "acme/server/testing/client.h"
#include "acme/server/txt.h"
#include "internal/base/text.h"
#include "internal/dns/resolver.h"
#include "internal/dns/testing/nameserver.h"
#include "internal/fdbudget/budget.h"
#include "internal/fdbudget/testing/spend.h"
#include "internal/fsutil/fd.h"
#include "testsupport/tempdir.h"

namespace acmeserver {
namespace {

using testing::Account;
using testing::AuthzView;
using testing::ChallengeView;
using testing::Harness;
using testing::KeyAuthorization;
using testing::OrderView;
using testing::Read;
using testing::Responder;

// An order of one name through a harness whose http-01 answers come from
// a Responder and whose TXT records from a table.
struct Fixture {
  explicit Fixture(Options opts = {}) : h(withFakes(std::move(opts))) {
    a = h.NewAccount();
    HTTPResponse w = h.Order(a, {"b.lan"});
    order = std::string(w.Get("Location"));
    authz = Read<OrderView>(w).authorizations.at(0);
    for (const auto& c : Read<AuthzView>(h.As(a, authz, "")).challenges) {
      (c.type == "http-01" ? http : dns) = c;
    }
  }
  Options withFakes(Options o) {
    o.HTTPGet = responder.Getter();
    o.LookupTXT = [this](const Task&, std::string name, TXTFound done) {
      std::lock_guard lock(mu);
      auto it = txt.find(name);
      if (it == txt.end()) return done(base::Fail("lookup {}: no such host", name));
      done(it->second);
    };
    return o;
  }
  ChallengeView Post(const ChallengeView& c, std::string_view payload = "{}") {
    return Read<ChallengeView>(h.As(a, c.url, payload));
  }

  Responder responder;
  std::mutex mu;
  std::map<std::string, std::vector<std::string>> txt;
  Harness h;
  Account a;
  std::string order, authz;
  ChallengeView http, dns;
};

std::string txtValue(const Account& a, const std::string& token) {
  std::string d = digest(jose::Hash::kSHA256, KeyAuthorization(a, token));
  return jose::Base64URL(d);
}

struct Case {
  std::string name;
  bool viaDNS;
  // The answer set up, from the key authorization (http-01) or the
  // expected TXT value (dns-01); nullopt: none at all.
  std::function<std::optional<std::string>(const std::string& want)> answer;
  std::string error;  // "" when the name answers
};

class Validation : public ::testing::TestWithParam<Case> {};

TEST_P(Validation, Table) {
  const Case& c = GetParam();
  Fixture f;
  const ChallengeView& ch = c.viaDNS ? f.dns : f.http;
  std::string want = c.viaDNS ? txtValue(f.a, ch.token) : KeyAuthorization(f.a, ch.token);
  if (auto body = c.answer(want)) {
    if (c.viaDNS) {
      f.txt["_acme-challenge.b.lan"] = {"other", *body};
    } else {
      f.responder.Set(ch.token, *body);
    }
  }
  EXPECT_EQ(f.Post(ch).status, "processing");
  AuthzView az = f.h.Settled(f.a, f.authz);
  auto order = Read<OrderView>(f.h.As(f.a, f.order, ""));
  ChallengeView got = f.Post(ch, "");
  ChallengeView other = f.Post(c.viaDNS ? f.http : f.dns, "");
  EXPECT_EQ(other.status, "pending");
  EXPECT_TRUE(other.validated.empty());
  std::string typ = c.viaDNS ? "dns-01" : "http-01";
  if (c.error.empty()) {
    EXPECT_EQ(az.status, "valid");
    EXPECT_EQ(got.status, "valid");
    EXPECT_EQ(got.validated, base::FormatRFC3339(f.h.clock.Now()));
    EXPECT_EQ(order.status, "ready");
    EXPECT_TRUE(f.h.Logs().empty());
    return;
  }
  EXPECT_EQ(az.status, "invalid");
  EXPECT_EQ(got.status, "invalid");
  ASSERT_TRUE(got.error.has_value());
  EXPECT_EQ(got.error->type, std::string("urn:ietf:params:acme:error:") + (c.viaDNS ? "dns" : "connection"));
  EXPECT_EQ(got.error->status, 403);
  EXPECT_EQ(got.error->detail, typ + " for b.lan: " + c.error);
  EXPECT_TRUE(f.h.WaitLog("acme: " + typ + " for b.lan failed: " + c.error));
  EXPECT_EQ(order.status, "invalid");
  ASSERT_TRUE(order.error.has_value());
  EXPECT_EQ(order.error->detail, "an authorization failed");
  // The authorization failed: its other challenge can no longer start.
  EXPECT_EQ(f.Post(c.viaDNS ? f.http : f.dns).status, "pending");
}

INSTANTIATE_TEST_SUITE_P(
    Table, Validation,
    ::testing::Values(
        Case{"http_exact", false, [](const std::string& k) { return k; }, ""},
        Case{"http_trailing_newline_and_spaces", false,
             [](const std::string& k) { return "  " + k + "\r\n"; }, ""},
        Case{"http_token_alone", false, [](const std::string& k) { return k.substr(0, k.find('.')); },
             "the response is not the key authorization"},
        Case{"http_no_answer", false, [](const std::string&) { return std::nullopt; }, "no answer"},
        Case{"dns_among_others", true, [](const std::string& v) { return v; }, ""},
        Case{"dns_case_differs", true,
             [](const std::string& v) {
               std::string s = v;
               for (char& ch : s)
                 ch = std::isupper(static_cast<unsigned char>(ch)) ? std::tolower(ch) : std::toupper(ch);
               return s;
             },
             "no TXT record holds the expected value"},
        Case{"dns_no_record", true, [](const std::string&) { return std::nullopt; },
             "lookup _acme-challenge.b.lan: no such host"}),
    [](const auto& i) { return i.param.name; });

TEST(Challenge, ReadStartsNothingAndStartsOnce) {
  Fixture f;
  EXPECT_EQ(f.Post(f.http, "").status, "pending");
  EXPECT_TRUE(f.responder.Hosts().empty());
  HTTPResponse w = f.h.As(f.a, f.http.url, "{}");
  EXPECT_EQ(w.Get("Location"), f.http.url);
  std::vector<std::string> links;
  for (const auto& [k, v] : w.headers) {
    if (k == "Link") links.push_back(v);
  }
  EXPECT_EQ(links, (std::vector<std::string>{"<" + std::string(Harness::kBase) + "/directory>;rel=\"index\"",
                                             "<" + f.authz + ">;rel=\"up\""}));
  EXPECT_EQ(Read<ChallengeView>(w).status, "processing");
  f.h.Settled(f.a, f.authz);
  EXPECT_EQ(f.Post(f.http).status, "invalid");  // answered unchanged, not tried again
  EXPECT_EQ(f.responder.Hosts(), (std::vector<std::string>{"b.lan"}));
}

TEST(Challenge, OtherAccountsSeeNothing) {
  Fixture f;
  Account b = f.h.NewAccount();
  HTTPResponse w = f.h.As(b, f.http.url, "{}");
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(Read<problem>(w).detail, "no such challenge");
  EXPECT_TRUE(f.responder.Hosts().empty());
}

TEST(Challenge, AfterExpiryTheAuthorizationFails) {
  Fixture f;
  f.h.clock.Advance(std::chrono::hours(24) + std::chrono::seconds(1));
  EXPECT_EQ(f.Post(f.http).status, "pending");
  EXPECT_EQ(Read<AuthzView>(f.h.As(f.a, f.authz, "")).status, "invalid");
  EXPECT_TRUE(f.responder.Hosts().empty());
}

// A validation still waiting for its fetch when its order expires and is
// swept writes nothing, and touches nothing of the order that swept it.
TEST(Challenge, SweptWhileFetching) {
  std::mutex mu;
  std::condition_variable cv;
  Fetched held;
  Options o;
  o.HTTPGet = [&](const Task&, std::string, std::string, Fetched done) {
    std::lock_guard lock(mu);
    held = std::move(done);
    cv.notify_all();
  };
  Harness h(std::move(o));
  Account a = h.NewAccount();
  HTTPResponse w = h.Order(a, {"b.lan"});
  std::string authz = Read<OrderView>(w).authorizations.at(0);
  auto chal = Read<AuthzView>(h.As(a, authz, "")).challenges.at(0);
  EXPECT_EQ(Read<ChallengeView>(h.As(a, chal.url, "{}")).status, "processing");
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::minutes(1), [&] { return held != nullptr; }));
  }
  h.clock.Advance(std::chrono::hours(25));
  HTTPResponse next = h.Order(a, {"c.lan"});
  ASSERT_EQ(next.status, 201);
  EXPECT_EQ(ServerPeer::Objects(h.server()), (std::vector<size_t>{1, 1, 2, 0}));
  Fetched done;
  {
    std::lock_guard lock(mu);
    done = std::move(held);
  }
  done(base::Error::New("gave up"));
  EXPECT_TRUE(h.WaitLog("acme: http-01 for b.lan failed: gave up"));
  EXPECT_EQ(ServerPeer::Objects(h.server()), (std::vector<size_t>{1, 1, 2, 0}));
  EXPECT_EQ(h.As(a, chal.url, "").status, 404);
  EXPECT_EQ(Read<AuthzView>(h.As(a, Read<OrderView>(next).authorizations.at(0), "")).status, "pending");
}

// A getter that never answers: it notes when each fetch began and the
// validation's deadline, so a test can count how many ran at once (a
// validation holds its slot until its deadline, then ends).
class Silent {
 public:
  HTTPGetter Getter() {
    return [this](const Task& t, std::string host, std::string, Fetched) {
      std::lock_guard lock(mu_);
      auto now = std::chrono::steady_clock::now();
      size_t open = 1;
      for (const auto& d : deadlines_) open += d > now;
      most_ = std::max(most_, open);
      deadlines_.push_back(t.deadline);
      hosts_.push_back(std::move(host));
    };
  }
  size_t Most() {
    std::lock_guard lock(mu_);
    return most_;
  }
  std::vector<std::string> Hosts() {
    std::lock_guard lock(mu_);
    return hosts_;
  }

 private:
  std::mutex mu_;
  std::vector<std::chrono::steady_clock::time_point> deadlines_;
  std::vector<std::string> hosts_;
  size_t most_ = 0;
};

// The http-01 challenges of a new order of names, one per name.
std::vector<ChallengeView> http01s(Harness& h, const Account& a, const std::vector<std::string>& names) {
  HTTPResponse w = h.Order(a, names);
  EXPECT_EQ(w.status, 201) << w.body;
  std::vector<ChallengeView> out;
  for (const auto& authz : Read<OrderView>(w).authorizations) {
    for (const auto& c : Read<AuthzView>(h.As(a, authz, "")).challenges) {
      if (c.type == "http-01") out.push_back(c);
    }
  }
  return out;
}

// One account posts far more challenges than it may validate at once: 8
// run, 100 wait their turn, the rest are refused with rateLimited and a
// Retry-After and stay pending; another account's challenge starts at
// once all the same; every accepted one ends by its deadline, and a
// refused one is accepted once the queue has drained.
TEST(Challenge, ValidationsRunAFewAtATimeAndTheRestWaitOrAreRefused) {
  Silent silent;
  Options o;
  o.HTTPGet = silent.Getter();
  o.HTTP01Only = true;
  o.ValidationTime = std::chrono::milliseconds(200);
  Harness h(std::move(o));
  Account a = h.NewAccount();
  Account b = h.NewAccount();
  std::vector<std::string> names[2];
  for (int i = 0; i < 150; ++i) names[i / 100].push_back("n" + std::to_string(i) + ".lan");
  std::vector<ChallengeView> chals = http01s(h, a, names[0]);
  for (auto& c : http01s(h, a, names[1])) chals.push_back(c);
  ASSERT_EQ(chals.size(), 150u);
  ChallengeView other = http01s(h, b, {"other.lan"}).at(0);

  std::vector<ChallengeView> accepted, refused;
  for (const auto& c : chals) {
    HTTPResponse w = h.As(a, c.url, "{}");
    if (w.status == 200) {
      EXPECT_EQ(Read<ChallengeView>(w).status, "processing");
      accepted.push_back(c);
      continue;
    }
    EXPECT_EQ(w.status, 429) << w.body;
    EXPECT_EQ(w.Get("Retry-After"), "1");
    problem p = Read<problem>(w);
    EXPECT_EQ(p.type, "urn:ietf:params:acme:error:rateLimited");
    // The wait stated: until one of its running ones ends (200 ms at most),
    // which is at least a second as Retry-After counts.
    EXPECT_EQ(p.detail,
              "this account has 8 validations running and 100 waiting, the most one account may; post the "
              "challenge again in 1s");
    refused.push_back(c);
  }
  // 8 running and 100 waiting are accepted at once; a slow machine may see
  // a few of the first end within their 200 ms while it posts the rest,
  // which makes room for as many more, never for all 150.
  EXPECT_GE(accepted.size(), 108u);
  ASSERT_FALSE(refused.empty()) << "all 150 accepted: nothing bounds one account";
  EXPECT_EQ(Read<ChallengeView>(h.As(a, refused[0].url, "")).status, "pending");
  EXPECT_EQ(Read<ChallengeView>(h.As(b, other.url, "{}")).status, "processing");

  // Every accepted validation ends, by its deadline.
  for (const auto& c : accepted) {
    ChallengeView got;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
         std::chrono::steady_clock::now() < until;) {
      got = Read<ChallengeView>(h.As(a, c.url, ""));
      if (got.status != "processing") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(got.status, "invalid") << c.url;
    ASSERT_TRUE(got.error.has_value());
    EXPECT_TRUE(got.error->detail.ends_with(": no answer within 200ms")) << got.error->detail;
  }
  EXPECT_LE(silent.Most(), 9u);  // a's 8, and b's one
  std::vector<std::string> hosts = silent.Hosts();
  ASSERT_EQ(hosts.size(), accepted.size() + 1);
  // b's validation started before a's queue had drained.
  EXPECT_LT(std::find(hosts.begin(), hosts.end(), "other.lan") - hosts.begin(), 100);
  EXPECT_EQ(Read<ChallengeView>(h.As(a, refused[0].url, "{}")).status, "processing");
}

// Twenty accounts post a hundred challenges each whose names never answer
// (nothing ends within the test: the deadline is ten minutes off). Past
// the thousand waiting each account is held to its share of them, so the
// queue stays bounded, and an honest account that comes last still has its
// challenge taken, to be served in its turn, not refused for a quarter of
// an hour.
TEST(Challenge, AnHonestAccountIsTakenBesideTwentyBusyOnes) {
  Silent silent;
  Options o;
  o.HTTPGet = silent.Getter();
  o.HTTP01Only = true;
  o.ValidationTime = std::chrono::minutes(10);
  Harness h(std::move(o));
  std::vector<size_t> accepted;
  for (int k = 0; k < 20; ++k) {
    Account a = h.NewAccount();
    std::vector<std::string> names;
    for (int i = 0; i < 100; ++i) names.push_back(fmt::format("busy{}-{}.lan", k, i));
    size_t taken = 0;
    for (const auto& c : http01s(h, a, names)) {
      HTTPResponse w = h.As(a, c.url, "{}");
      if (w.status == 200) {
        ++taken;
        continue;
      }
      ASSERT_EQ(w.status, 429) << w.body;
      problem p = Read<problem>(w);
      EXPECT_TRUE(p.detail.starts_with("this server has ")) << p.detail;
      EXPECT_NE(p.detail.find(" of them this account's, its share while "), std::string::npos) << p.detail;
      // Nothing can move before the running ones end, ten minutes after
      // they began.
      const int after = std::stoi(std::string(w.Get("Retry-After")));
      EXPECT_GT(after, 0);
      EXPECT_LE(after, 600);
    }
    accepted.push_back(taken);
  }
  // 32 run and 968 wait for the first ten; then each newcomer may hold
  // 1000 divided among the accounts waiting.
  EXPECT_EQ(accepted, (std::vector<size_t>{100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 90, 83, 76, 71, 66, 62,
                                           58, 55, 52, 50}));
  Account honest = h.NewAccount();
  ChallengeView c = http01s(h, honest, {"honest.lan"}).at(0);
  EXPECT_EQ(Read<ChallengeView>(h.As(honest, c.url, "{}")).status, "processing");
  EXPECT_EQ(silent.Hosts().size(), 32u);
}

// A responder on 127.0.0.1 that reads one request and answers with what
// the test scripted: bytes, then (when endless) the same filler for ever,
// or nothing at all while silent.
class Scripted {
 public:
  Scripted(std::string reply, bool endless = false, bool silent = false)
      : reply_(std::move(reply)), endless_(endless), silent_(silent) {
    fd_ = fsutil::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd_.get(), 4);
    socklen_t len = sizeof sa;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~Scripted() {
    stop_ = true;
    ::shutdown(fd_.get(), SHUT_RDWR);
    thread_.join();
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string request() {
    std::lock_guard lock(mu_);
    return request_;
  }

 private:
  void serve() {
    fsutil::Fd c(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!c) return;
    std::string got;
    char buf[1024];
    while (got.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c.get(), buf, sizeof buf, 0);
      if (n <= 0) return;
      got.append(buf, static_cast<size_t>(n));
    }
    {
      std::lock_guard lock(mu_);
      request_ = got;
    }
    if (silent_) {
      while (!stop_ && ::recv(c.get(), buf, sizeof buf, 0) > 0) {
      }
      return;
    }
    ::send(c.get(), reply_.data(), reply_.size(), MSG_NOSIGNAL);
    std::string filler(4096, 'x');
    while (endless_ && !stop_ && ::send(c.get(), filler.data(), filler.size(), MSG_NOSIGNAL) > 0) {
    }
  }

  std::string reply_;
  bool endless_, silent_;
  fsutil::Fd fd_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::string request_;
  std::thread thread_;
};

base::Result<std::string> fetch(const std::string& dial, const std::string& host,
                                std::chrono::milliseconds within = std::chrono::seconds(30),
                                std::function<void(boost::asio::io_context&)> meanwhile = {}) {
  boost::asio::io_context ctx;
  std::optional<base::Result<std::string>> got;
  Task t{ctx.get_executor(), std::chrono::steady_clock::now() + within};
  HTTPGetVia(t, dial, host, "tok_en-1", [&](base::Result<std::string> r) { got = std::move(r); });
  if (meanwhile) meanwhile(ctx);
  ctx.run();
  if (!got) return base::Error::New("the fetch never answered");
  return std::move(*got);
}

// A fetch states the time it had left when it began, which is under the
// limit the test's own clock set by however long the machine took to begin
// it, on a loaded one all of it: any figure from none to the limit is shown
// as the limit, one past it (or not a time) as it is.
std::string limitShown(std::string text, std::chrono::milliseconds limit) {
  static const std::regex within("within ([0-9]+)(ms|s)");
  std::smatch m;
  if (!std::regex_search(text, m, within)) return text;
  std::chrono::milliseconds left(std::stoll(m[1]) * (m[2] == "s" ? 1000 : 1));
  if (left <= limit) {
    text.replace(m.position(0), m.length(0), "within " + base::FormatDuration(limit));
  }
  return text;
}

TEST(Fetch, Answers) {
  struct Row {
    std::string name, reply;
    bool endless;
    std::string host;
    std::string body, error;  // error: the start of the failure's text
  } rows[] = {
      {"plain", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nabc\n", false, "b.lan", "abc\n", ""},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", false,
       "b.lan", "abc", ""},
      {"redirect", "HTTP/1.1 301 Moved Permanently\r\nLocation: http://x/\r\nContent-Length: 0\r\n\r\n",
       false, "b.lan", "", "http://b.lan/.well-known/acme-challenge/tok_en-1 answered 301 Moved Permanently"},
      {"not_found", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", false, "b.lan", "",
       "http://b.lan/.well-known/acme-challenge/tok_en-1 answered 404 Not Found"},
      {"endless_cut", "HTTP/1.1 200 OK\r\n\r\n", true, "b.lan", std::string(4096, 'x'), ""},
      {"ipv6_host_in_brackets", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false, "[::1]", "ok", ""},
  };
  // A proxy named by the environment is never used.
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  ::setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
  for (const Row& r : rows) {
    Scripted s(r.reply, r.endless);
    auto got = fetch(s.addr(), r.host);
    if (r.error.empty()) {
      ASSERT_TRUE(got) << r.name << ": " << got.error().Text();
      EXPECT_EQ(*got, r.body) << r.name;
    } else {
      ASSERT_FALSE(got) << r.name;
      EXPECT_EQ(got.error().Text(), r.error) << r.name;
    }
    std::string req = s.request();
    EXPECT_TRUE(req.starts_with("GET /.well-known/acme-challenge/tok_en-1 HTTP/1.1\r\n")) << r.name << req;
    EXPECT_NE(req.find("\r\nHost: " + r.host + "\r\n"), std::string::npos) << r.name << req;
  }
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
}

TEST(Fetch, SilentListenerEndsAtTheDeadline) {
  Scripted s("", false, true);
  auto start = std::chrono::steady_clock::now();
  auto got = fetch(s.addr(), "b.lan", std::chrono::seconds(1));
  ASSERT_FALSE(got);
  EXPECT_EQ(limitShown(got.error().Text(), std::chrono::seconds(1)),
            "GET http://b.lan/.well-known/acme-challenge/tok_en-1: no answer within 1s");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// A host that answers a byte at a time, each well within the deadline,
// never finishing its header: the deadline is the whole exchange's, so
// the fetch ends with it however often bytes come.
TEST(Fetch, ATrickleEndsAtTheDeadlineOfTheWholeExchange) {
  fsutil::Fd l(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(l.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(l.get(), 4), 0);
  socklen_t len = sizeof sa;
  ::getsockname(l.get(), reinterpret_cast<sockaddr*>(&sa), &len);
  std::thread trickle([&] {
    fsutil::Fd c(::accept4(l.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!c) return;
    std::string head = "HTTP/1.1 200 OK\r\nX-Slow: ";
    ::send(c.get(), head.data(), head.size(), MSG_NOSIGNAL);
    // Until the fetch closes its end.
    while (::send(c.get(), "x", 1, MSG_NOSIGNAL) == 1) {
      pollfd p{c.get(), POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) {
        char b[256];
        if (::recv(c.get(), b, sizeof b, 0) <= 0) break;
      }
    }
  });
  auto got = fetch("127.0.0.1:" + std::to_string(ntohs(sa.sin_port)), "b.lan", std::chrono::milliseconds(300));
  trickle.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(limitShown(got.error().Text(), std::chrono::milliseconds(300)),
            "GET http://b.lan/.well-known/acme-challenge/tok_en-1: no answer within 300ms");
}

// The fetch's socket is counted in the process's descriptor budget: while
// the budget has no place for it, it waits, within its deadline, and dials
// nothing; a place given back in time lets it go on.
TEST(Fetch, WaitsForAPlaceInTheDescriptorBudget) {
  fdbudget::Budget& b = fdbudget::Process();
  ASSERT_EQ(b.Held(fdbudget::Use::kFetch), 0u);
  std::vector<fdbudget::Token> all = fdbudget::testing::SpendAll(b, fdbudget::Use::kFetch);
  {
    Scripted s("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    auto got = fetch(s.addr(), "b.lan", std::chrono::milliseconds(300));
    ASSERT_FALSE(got);
    EXPECT_EQ(limitShown(got.error().Text(), std::chrono::milliseconds(300)),
              "GET http://b.lan/.well-known/acme-challenge/tok_en-1: no descriptor came free within 300ms: the "
              "process's descriptor budget is spent on other connections");
    EXPECT_EQ(s.request(), "");
  }
  Scripted s("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  auto got = fetch(s.addr(), "b.lan", std::chrono::seconds(30), [&](boost::asio::io_context& ctx) {
    auto later = std::make_shared<boost::asio::steady_timer>(ctx, std::chrono::milliseconds(100));
    later->async_wait([later, &all](boost::system::error_code) { all.pop_back(); });
  });
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "ok");
  all.clear();
  EXPECT_EQ(b.Held(), 0u);
}

// The host's name looked up by the fetch itself: in the hosts file first,
// then of the name servers, each lookup within the fetch's own deadline.
TEST(Fetch, LooksTheNameUp) {
  dns::dnstest::FakeDNS ns;
  ns.AddA("b.lan", {"127.0.0.1"});
  ns.Silence("silent.lan");
  testsupport::TempDir dir;
  dir.Write("hosts", "# local names\n127.0.0.1 fromhosts.lan\n");
  const dns::ResolverConfig resolver{{ns.addr()}, dir.Sub("hosts")};
  struct Row {
    std::string name, host;
    std::chrono::milliseconds within;
    std::string body, error;  // error: the whole failure
  } rows[] = {
      {"by_the_name_server", "b.lan", std::chrono::seconds(30), "ok", ""},
      {"by_the_hosts_file", "fromhosts.lan", std::chrono::seconds(30), "ok", ""},
      {"an_address", "127.0.0.1", std::chrono::seconds(30), "ok", ""},
      {"no_such_name", "nothing.lan", std::chrono::seconds(30), "",
       "GET http://nothing.lan/.well-known/acme-challenge/tok_en-1: lookup nothing.lan on " + ns.addr() +
           ": no such host"},
      {"no_address", "noaddr.test", std::chrono::seconds(30), "",
       "GET http://noaddr.test/.well-known/acme-challenge/tok_en-1: the name has no address"},
      {"never_answered", "silent.lan", std::chrono::milliseconds(300), "",
       "GET http://silent.lan/.well-known/acme-challenge/tok_en-1: no answer within 300ms"},
  };
  for (const Row& r : rows) {
    Scripted s("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    const std::string at = s.addr();
    boost::asio::io_context ctx;
    std::optional<base::Result<std::string>> got;
    Task t{ctx.get_executor(), std::chrono::steady_clock::now() + r.within};
    HTTPGetLookingUp(t, resolver, at.substr(at.rfind(':') + 1), r.host, "tok_en-1",
                     [&](base::Result<std::string> b) { got = std::move(b); });
    ctx.run();
    ASSERT_TRUE(got) << r.name;
    if (r.error.empty()) {
      ASSERT_TRUE(*got) << r.name << ": " << got->error().Text();
      EXPECT_EQ(**got, r.body) << r.name;
      EXPECT_NE(s.request().find("\r\nHost: " + r.host + "\r\n"), std::string::npos) << r.name;
    } else {
      ASSERT_FALSE(*got) << r.name;
      EXPECT_EQ(limitShown(got->error().Text(), r.within), r.error) << r.name;
      EXPECT_EQ(s.request(), "") << r.name;
    }
  }
}

TEST(Fetch, HostThatWouldChangeTheURLIsRefused) {
  auto got = fetch("127.0.0.1:1", "b.lan/x?");
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Text().find("cannot be formed"), std::string::npos);
}

// The dns-01 lookup with the servers given (internal/dns has its cases).
TEST(LookupTXT, AsksTheServersGiven) {
  dns::dnstest::FakeDNS ns;
  boost::asio::io_context ctx;
  std::optional<base::Result<std::vector<std::string>>> got;
  Task t{ctx.get_executor(), std::chrono::steady_clock::now() + std::chrono::seconds(30)};
  LookupTXTVia(t, {ns.addr()}, "_acme-challenge.box.test",
               [&](base::Result<std::vector<std::string>> v) { got = std::move(v); });
  ctx.run();
  ASSERT_TRUE(got && *got) << got->error().Text();
  EXPECT_EQ(**got, (std::vector<std::string>{"other", "onetwo"}));
}

// A name whose lookup never gets an answer holds only its own validation:
// 24 such validations (3 accounts, 8 each, the most an account runs at
// once) are all waiting at the name server when an honest one starts, and
// the honest one, whose name resolves and whose responder answers, is valid
// while every one of the 24 still waits. Nothing ends those but their
// deadline, ten minutes off, so they cannot have ended first: the honest
// lookup and fetch went on beside them, not after them.
TEST(Challenge, ANameThatNeverAnswersHoldsOnlyItsOwnValidation) {
  dns::dnstest::FakeDNS ns;
  ns.AddA("honest.lan", {"127.0.0.1"});
  std::vector<std::vector<std::string>> stuck(3);
  for (size_t a = 0; a < stuck.size(); ++a) {
    for (int i = 0; i < 8; ++i) {
      stuck[a].push_back(fmt::format("stuck{}-{}.lan", a, i));
      ns.Silence(stuck[a].back());
    }
  }
  // The port asked: the honest responder's once it exists (the stuck names
  // never get as far as a connection).
  auto port = std::make_shared<std::atomic<int>>(80);
  const dns::ResolverConfig resolver{{ns.addr()}, ""};
  Options o;
  o.HTTP01Only = true;
  o.ValidationTime = std::chrono::minutes(10);
  o.HTTPGet = [resolver, port](const Task& t, std::string host, std::string token, Fetched done) {
    HTTPGetLookingUp(t, resolver, std::to_string(port->load()), std::move(host), std::move(token),
                     std::move(done));
  };
  Harness h(std::move(o));

  std::vector<Account> accounts;
  std::vector<std::pair<size_t, ChallengeView>> waiting;  // the account's index, the challenge
  for (const auto& names : stuck) {
    accounts.push_back(h.NewAccount());
    for (const auto& c : http01s(h, accounts.back(), names)) {
      EXPECT_EQ(Read<ChallengeView>(h.As(accounts.back(), c.url, "{}")).status, "processing");
      waiting.emplace_back(accounts.size() - 1, c);
    }
  }
  auto askedAll = [&](const std::vector<std::string>& asked) {
    for (const auto& names : stuck) {
      for (const auto& n : names) {
        if (std::find(asked.begin(), asked.end(), n) == asked.end()) return false;
      }
    }
    return true;
  };
  ASSERT_TRUE(ns.AwaitAsked(askedAll, std::chrono::minutes(1)))
      << "the 24 lookups never reached the name server";

  Account honest = h.NewAccount();
  HTTPResponse ordered = h.Order(honest, {"honest.lan"});
  ASSERT_EQ(ordered.status, 201) << ordered.body;
  const std::string authz = Read<OrderView>(ordered).authorizations.at(0);
  ChallengeView hc;
  for (const auto& c : Read<AuthzView>(h.As(honest, authz, "")).challenges) {
    if (c.type == "http-01") hc = c;
  }
  const std::string keyAuth = KeyAuthorization(honest, hc.token);
  Scripted responder(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", keyAuth.size(), keyAuth));
  const std::string at = responder.addr();
  port->store(std::stoi(at.substr(at.rfind(':') + 1)));
  EXPECT_EQ(Read<ChallengeView>(h.As(honest, hc.url, "{}")).status, "processing");
  AuthzView settled = h.Settled(honest, authz);
  EXPECT_EQ(settled.status, "valid");
  EXPECT_NE(responder.request().find("GET /.well-known/acme-challenge/" + hc.token + " HTTP/1.1\r\n"),
            std::string::npos);

  for (const auto& [a, c] : waiting) {
    EXPECT_EQ(Read<ChallengeView>(h.As(accounts[a], c.url, "")).status, "processing") << c.url;
  }
  std::vector<std::string> asked = ns.Asked();
  auto honestAt = std::find(asked.begin(), asked.end(), "honest.lan");
  ASSERT_NE(honestAt, asked.end());
  for (const auto& names : stuck) {
    for (const auto& n : names) EXPECT_LT(std::find(asked.begin(), asked.end(), n), honestAt) << n;
  }
}

}  // namespace
}  // namespace acmeserver
