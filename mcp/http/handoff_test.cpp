// Requests a handler finishes on a thread of its own: the answer is sent
// from that thread when the socket takes it at once, or by the connection's
// loop otherwise, and either way the connection goes on with the client's
// next request, in order, whether it came before or after the answer. Each
// case runs over plain TCP and over TLS, where the loop always writes.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <poll.h>
#include <thread>

#include <sys/socket.h>

#include <gtest/gtest.h>

#include "internal/fsutil/fd.h"
#include "internal/netaddr/netaddr.h"
#include "mcp/http/handler.h"
#include "mcp/http/listener.h"
#include "mcp/http/net.h"
#include "mcp/http/reload.h"
#include "mcp/http/testing/served.h"
#include "mcp/http/tls.h"
#include "testsupport/http.h"
#include "testsupport/pki.h"
#include "testsupport/tempdir.h"

namespace mcphttp {
namespace {

using namespace std::chrono_literals;
using testsupport::Client;

// Hands every request to a thread of its own, which answers with the path
// and body it got, and its X-Mark field when it has one ("/big": 16 MiB,
// more than a socket takes at once), holds "/hold" until Release, and drops
// the request of "/drop" unanswered.
class Deferring : public Handler {
 public:
  Deferring() : worker_([this] { run(); }) {}
  ~Deferring() override {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    gate_.Release();
    worker_.join();
  }
  bool Admit(Request&, Response&) override { return true; }
  size_t BodyLimit(const Request&) const override { return 1024; }
  void Serve(Request& r, Response& w, const Later& later) override {
    Resume resume = later();
    std::lock_guard lock(mu_);
    jobs_.push_back(Job{&r, &w, std::move(resume)});
    cv_.notify_all();
  }
  bool WaitHeld() { return gate_.WaitHeld(); }
  void Release() { gate_.Release(); }

 private:
  struct Job {
    Request* r;
    Response* w;
    Resume resume;
  };
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      Job j = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      if (j.r->path == "/hold") gate_.Hold();
      if (j.r->path != "/drop") {
        j.w->status = 200;
        j.w->Set("Content-Type", "text/plain");
        j.w->body = j.r->path == "/big" ? std::string(16 << 20, 'b') : j.r->path + ":" + j.r->body;
        if (std::string_view mark = j.r->Header("X-Mark"); !mark.empty())
          j.w->body += "|" + std::string(mark);
        j.resume();
      }
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  served::Gate gate_;
  bool stop_ = false;
  std::thread worker_;
};

using Served = served::Served<Deferring>;

std::string post(const std::string& path, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

class HandOff : public testing::TestWithParam<bool> {
 protected:
  bool tls() const { return GetParam(); }
  // The settings a TLS listener serves a new certificate with; none over
  // plain TCP.
  std::shared_ptr<TLSSettings> settings() {
    if (!tls()) return nullptr;
    testsupport::ServerCert("127.0.0.1").Write(dir_.Sub("cert.pem"), dir_.Sub("key.pem"));
    auto s = std::make_shared<TLSSettings>();
    s->certs = CertReloader::New(dir_.Sub("cert.pem"), dir_.Sub("key.pem")).value();
    return s;
  }
  std::unique_ptr<Client> connect(const Served& s) {
    return tls() ? std::make_unique<Client>(s.Addr(), testsupport::TLS{})
                 : std::make_unique<Client>(s.Addr());
  }

 private:
  testsupport::TempDir dir_;
};

TEST_P(HandOff, ManyRequestsOnOneConnectionAnswerInOrder) {
  // Each answer races the loop's wait for the next request: the client
  // sends at once, so either may come first.
  Served s({}, settings());
  auto c = connect(s);
  for (int i = 0; i < 3000; ++i) {
    std::string body = std::to_string(i);
    c->Send(post("/n", body));
    auto r = c->Read();
    ASSERT_EQ(r.status, 200) << "request " << i;
    ASSERT_EQ(r.body, "/n:" + body) << "request " << i;
  }
}

TEST_P(HandOff, ManyConnectionsAtOnce) {
  Served s({}, settings());
  std::vector<std::thread> clients;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t) {
    clients.emplace_back([&, t] {
      auto c = connect(s);
      for (int i = 0; i < 300; ++i) {
        std::string body = std::to_string(t) + "." + std::to_string(i);
        c->Send(post("/m", body));
        auto r = c->Read();
        if (r.status != 200 || r.body != "/m:" + body) return;
      }
      good.fetch_add(1);
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(good.load(), 8);
}

TEST_P(HandOff, EachRequestOnAConnectionSeesOnlyItsOwnFieldsAndBody) {
  // A connection keeps the room of one request's fields and body for the
  // next: nothing of the one before may show through, whatever its size.
  Served s({}, settings());
  auto c = connect(s);
  for (size_t size : {size_t{1024}, size_t{40}}) {
    std::string body(size, 'x');
    c->Send("POST /m HTTP/1.1\r\nHost: a\r\nX-Mark: one\r\nContent-Length: " + std::to_string(size) +
            "\r\n\r\n" + body);
    EXPECT_EQ(c->Read().body, "/m:" + body + "|one") << size;
    c->Send(post("/n", ""));
    EXPECT_EQ(c->Read().body, "/n:") << size;
    c->Send(post("/o", "y"));
    EXPECT_EQ(c->Read().body, "/o:y") << size;
  }
}

TEST_P(HandOff, RequestsSentBeforeTheAnswerAreServedAfterIt) {
  Served s({}, settings());
  auto c = connect(s);
  // The second and third requests are read while the first is held.
  c->Send(post("/hold", "1") + post("/a", "2"));
  ASSERT_TRUE(s.h->WaitHeld());
  c->Send(post("/b", "3"));
  s.h->Release();
  EXPECT_EQ(c->Read().body, "/hold:1");
  EXPECT_EQ(c->Read().body, "/a:2");
  EXPECT_EQ(c->Read().body, "/b:3");
  EXPECT_EQ(c->Do("POST", "/c", {}, "4", true).body, "/c:4");
}

TEST_P(HandOff, RequestsBeyondOneReadWhileServedAreStillRead) {
  // The read made while a request is served takes at most one chunk. What
  // the client sent beyond it is in the socket already and raises no new
  // readiness, so the connection must go on reading it without waiting for
  // the client, which sends nothing more until it has its answers.
  Served s({}, settings());
  auto c = connect(s);
  c->Send(post("/hold", "h"));
  ASSERT_TRUE(s.h->WaitHeld());
  std::string pipelined;
  int n = 0;
  for (; pipelined.size() <= 2 * detail::kReadChunk; ++n)
    pipelined += post("/p", std::to_string(n) + std::string(900, '.'));
  c->Send(pipelined);
  s.h->Release();
  EXPECT_EQ(c->Read().body, "/hold:h");
  for (int i = 0; i < n; ++i)
    ASSERT_EQ(c->Read().body, "/p:" + std::to_string(i) + std::string(900, '.')) << i;
}

TEST_P(HandOff, AnAnswerTooLargeForTheSocketIsWrittenWhole) {
  Served s({}, settings());
  auto c = connect(s);
  // The client does not read while the answer is sent: the socket takes
  // only part of it, and the loop writes the rest.
  c->Send(post("/big", "") + post("/after", "x"));
  auto big = c->Read();
  EXPECT_EQ(big.status, 200);
  EXPECT_EQ(big.body.size(), size_t{16 << 20});
  EXPECT_EQ(big.body.find_first_not_of('b'), std::string::npos);
  EXPECT_EQ(c->Read().body, "/after:x");
}

TEST_P(HandOff, ConnectionCloseAndHeadAreAnsweredAsBefore) {
  Served s({}, settings());
  {
    auto c = connect(s);
    c->Send("GET /q HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    auto r = c->Read();
    EXPECT_EQ(r.body, "/q:");
    EXPECT_EQ(r.Header("Connection"), "close");
    EXPECT_TRUE(c->ClosedWithin(5s));
  }
  {
    auto c = connect(s);
    c->Send("HEAD /h HTTP/1.1\r\nHost: a\r\n\r\n");
    auto r = c->Read(true);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Length"), "3");
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(c->Do("POST", "/after-head", {}, "y", true).body, "/after-head:y");
  }
  {
    // HTTP/1.0 with keep-alive keeps the connection and says so.
    auto c = connect(s);
    c->Send("GET /old HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    auto r = c->Read();
    EXPECT_EQ(r.body, "/old:");
    EXPECT_EQ(r.Header("Connection"), "keep-alive");
    EXPECT_EQ(c->Do("POST", "/next", {}, "z", true).body, "/next:z");
  }
}

TEST_P(HandOff, AnAnswerSentFromElsewhereStillEndsAnIdleConnection) {
  Limits lim;
  lim.idle = 300ms;
  Served s(lim, settings());
  auto c = connect(s);
  EXPECT_EQ(c->Do("POST", "/i", {}, "1", true).body, "/i:1");
  // Nothing more is sent: the connection is closed once it has been idle.
  EXPECT_TRUE(c->ClosedWithin(5s));
}

TEST_P(HandOff, ARequestDroppedUnansweredClosesItsConnection) {
  Served s({}, settings());
  auto c = connect(s);
  c->Send(post("/drop", ""));
  EXPECT_TRUE(c->ClosedWithin(5s));
  auto d = connect(s);
  EXPECT_EQ(d->Do("POST", "/still", {}, "", true).body, "/still:");
}

TEST_P(HandOff, AClientThatLeavesWhileServedLeavesTheServerWell) {
  Served s({}, settings());
  {
    auto c = connect(s);
    c->Send(post("/hold", ""));
    ASSERT_TRUE(s.h->WaitHeld());
  }
  s.h->Release();
  auto d = connect(s);
  EXPECT_EQ(d->Do("POST", "/fine", {}, "", true).body, "/fine:");
}

// A client that leaves once answered (its end read while the connection
// waits for its next request, after an answer sent from the handler's
// thread) is closed at once, not when the idle time runs out. The client
// here only shuts its side, so it can see the server close its own.
TEST(HandOffPlain, AClientThatLeavesAfterItsAnswerIsClosedAtOnce) {
  Limits lim;
  lim.idle = std::chrono::minutes(10);
  Served s(lim);
  for (int i = 0; i < 20; ++i) {
    fsutil::Fd fd = s.Dial();
    std::string req = post("/k", std::to_string(i));
    ASSERT_EQ(::send(fd.get(), req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    std::string got;
    char buf[4096];
    while (got.find("/k:" + std::to_string(i)) == std::string::npos) {
      pollfd p{fd.get(), POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 10000), 1) << i;
      ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
      ASSERT_GT(n, 0) << i;
      got.append(buf, static_cast<size_t>(n));
    }
    ASSERT_EQ(::shutdown(fd.get(), SHUT_WR), 0);
    pollfd p{fd.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1) << "connection " << i << " still open";
    EXPECT_EQ(::recv(fd.get(), buf, sizeof buf, 0), 0) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, HandOff, testing::Bool(),
                         [](const auto& info) { return info.param ? "tls" : "plain"; });

}  // namespace
}  // namespace mcphttp
