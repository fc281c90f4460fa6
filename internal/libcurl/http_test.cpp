/*
 * Drives Session against a small HTTP server on the loopback interface, so real sockets, libcurl
 * and the callbacks all take part. Each test starts a CannedServer with the raw reply it wants,
 * makes one or more calls to Do, and checks the response or error and often how many requests
 * arrived. The server answers from a thread of its own, one connection after another. The budget
 * test also spends the process-wide descriptor budget, and must give it back before its last
 * request.
 */
#include "internal/libcurl/http.h"

#include <atomic>
#include <vector>
#include <thread>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "internal/fdbudget/budget.h"
#include "internal/fdbudget/testing/spend.h"

namespace libcurl {
namespace {

using namespace std::chrono_literals;

// Answers each connection on 127.0.0.1 with one canned reply after an
// optional stall, and remembers what was asked.
class CannedServer {
 public:
  CannedServer(std::string reply, std::chrono::milliseconds stall = 0ms)
      : reply_(std::move(reply)), stall_(stall) {
    // No port is set in the address, so bind picks a free one and getsockname tells which; tests
    // running side by side do not collide.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~CannedServer() {
    // Set before the join so that a reply still stalling is cut short: serve looks at the flag
    // every 10 ms. The shutdown wakes a thread waiting in accept4.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url(std::string_view path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  int requests() const { return requests_; }
  // Read it once Do has returned an answer: serve stores the request before it replies.
  std::string lastRequest() const { return last_; }

 private:
  // Reads one whole request from each connection, counts it, waits out the stall and writes the
  // reply. A failed accept4 ends the thread.
  void serve() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string in;
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
        size_t end = in.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        size_t cl = in.find("Content-Length: ");
        // 16 is the length of "Content-Length: ", and stoul stops at the line's end. A request
        // without that header is taken to have no body.
        size_t want = cl == std::string::npos ? 0 : std::stoul(in.substr(cl + 16));
        // The 4 is the blank line's "\r\n\r\n". For the body "xyz" want is 3, so reading goes on
        // until 7 bytes follow the last header line's text.
        if (in.size() >= end + 4 + want) break;
      }
      ++requests_;
      last_ = in;
      // Waits in steps of 10 ms, not in one sleep, so the destructor need not sit through a 20 s
      // stall.
      for (auto waited = 0ms; waited < stall_ && !stop_; waited += 10ms) std::this_thread::sleep_for(10ms);
      (void)!::write(c, reply_.data(), reply_.size());
      ::close(c);
    }
  }
  std::string reply_;
  std::chrono::milliseconds stall_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::string last_;
  std::thread thread_;
};

// Options allow only https by default, and CannedServer speaks plain HTTP.
Options plain() {
  Options o;
  o.protocols = "http";
  return o;
}

TEST(Session, ReadsStatusHeadersAndBodyAndSendsThePostBody) {
  CannedServer srv(
      "HTTP/1.1 201 Created\r\nreplay-nonce: abc\r\nLocation: /acct/1\r\nContent-Length: 2\r\n"
      "Connection: close\r\n\r\n{}");
  Session s(plain());
  auto r = s.Do(deadline::Context(), {.method = "POST",
                                      .url = srv.url("/new"),
                                      .headers = {"Content-Type: application/jose+json"},
                                      .body = "xyz"});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->status, 201);
  // The server sent this name in lower case and Location capitalised; both lookups use the other
  // form, so the match has to ignore case.
  EXPECT_EQ(r->Header("Replay-Nonce"), "abc");
  EXPECT_EQ(r->Header("location"), "/acct/1");
  EXPECT_EQ(r->Header("Link"), "");
  EXPECT_EQ(r->body, "{}");
  // The blank line before xyz shows that the text arrived as the body and not among the headers.
  EXPECT_NE(srv.lastRequest().find("\r\n\r\nxyz"), std::string::npos);
  EXPECT_NE(srv.lastRequest().find("application/jose+json"), std::string::npos);
}

// The caller gets the 302 itself as a successful result. Had the redirect been followed, the
// request to port 1 would have decided the outcome instead.
TEST(Session, ARedirectIsAnsweredNotFollowed) {
  CannedServer srv(
      "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/elsewhere\r\nContent-Length: 0\r\n"
      "Connection: close\r\n\r\n");
  Session s(plain());
  auto r = s.Do(deadline::Context(), {.url = srv.url()});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(srv.requests(), 1);
}

TEST(Session, AnAnswerOverTheCapIsRefused) {
  std::string body(5000, 'x');
  CannedServer srv("HTTP/1.1 200 OK\r\nContent-Length: 5000\r\nConnection: close\r\n\r\n" + body);
  Options o = plain();
  // 904 bytes less than the body, so the refusal comes from onBody whatever the size of the pieces
  // libcurl delivers.
  o.maxBody = 4096;
  Session s(o);
  auto r = s.Do(deadline::Context(), {.url = srv.url()});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrTooLarge));
  EXPECT_NE(r.error().Text().find("over 4096 bytes"), std::string::npos) << r.error().Text();
  // onBody refuses only what is larger than the room left, so 5000 bytes under a cap of 5000 pass.
  o.maxBody = 5000;  // exactly the cap is fine
  Session exact(o);
  auto ok = exact.Do(deadline::Context(), {.url = srv.url()});
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  EXPECT_EQ(ok->body.size(), 5000u);
}

TEST(Session, AnAnswerOverTheCapIsCutWhenAsked) {
  CannedServer srv("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 5000\r\nConnection: close\r\n\r\n" +
                   std::string(5000, 'x'));
  Options o = plain();
  o.maxBody = 4096;
  o.cutBody = true;
  Session s(o);
  auto r = s.Do(deadline::Context(), {.url = srv.url()});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->status, 502);
  // Exactly the cap is kept, and the status and phrase survive although the transfer was broken
  // off on purpose.
  EXPECT_EQ(r->body, std::string(4096, 'x'));
  EXPECT_EQ(r->StatusText(), "502 Bad Gateway");
}

TEST(Session, StatusTextIsTheServersPhraseOrTheStandardOne) {
  CannedServer srv("HTTP/1.1 403 Go Away\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  Session s(plain());
  auto r = s.Do(deadline::Context(), {.url = srv.url()});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->StatusText(), "403 Go Away");
  // As over HTTP/2, which sends no phrase.
  EXPECT_EQ((Response{.status = 403}).StatusText(), "403 Forbidden");
  // There is no standard phrase for 599, so the number stands alone with no trailing space.
  EXPECT_EQ((Response{.status = 599}).StatusText(), "599");
}

TEST(Session, PlainHTTPIsRefusedUnlessAllowed) {
  CannedServer srv("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  // Default options, unlike plain(), leave http out, and libcurl turns the URL down before it
  // connects.
  Session s(Options{});
  auto r = s.Do(deadline::Context(), {.url = srv.url()});
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(srv.requests(), 0);
}

// The client's socket holds a place in the process's descriptor budget
// while it is open; with none free the request fails, saying why, and
// connects nowhere.
TEST(Session, ASocketHoldsAPlaceInTheDescriptorBudget) {
  CannedServer srv("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  fdbudget::Budget& b = fdbudget::Process();
  // The budget belongs to the whole process, so the test compares with what was held at the start
  // instead of expecting zero.
  const size_t before = b.Held(fdbudget::Use::kFetch);
  {
    // The inner block destroys the session, which closes any connection it still keeps, before the
    // places are counted again.
    Session s(plain());
    auto r = s.Do(deadline::Context(), {.url = srv.url()});
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(srv.requests(), 1);
  }
  EXPECT_EQ(b.Held(fdbudget::Use::kFetch), before);  // given back with the socket

  // Holds every place this use can get until all.clear(), so openSocket finds none for the next
  // request.
  std::vector<fdbudget::Token> all = fdbudget::testing::SpendAll(b, fdbudget::Use::kFetch);
  Session s(plain());
  auto r = s.Do(deadline::Context(), {.url = srv.url()});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "GET " + srv.url() +
                                  ": no descriptor is free for the connection: the process's descriptor budget is "
                                  "spent on other connections");
  // Still the one request from the first session: the refused one never reached the server.
  EXPECT_EQ(srv.requests(), 1);
  all.clear();
  // The same session is used again, which shows that a refusal leaves its handle fit for the next
  // request.
  auto again = s.Do(deadline::Context(), {.url = srv.url()});
  EXPECT_TRUE(again.ok()) << again.error().Text();
}

struct EndCase {
  std::string name;
  bool cancel;  // else the deadline passes
};

class EndedContext : public testing::TestWithParam<EndCase> {};

TEST_P(EndedContext, AStalledAnswerEndsWithTheContextsOwnError) {
  CannedServer srv("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", 20s);
  // The cancelled case gets a 60 s deadline that cannot pass first, so only Cancel, after 200 ms,
  // can end it. In the other case the deadline itself passes after 200 ms.
  auto ctx = deadline::Context::WithTimeout(deadline::Context(), GetParam().cancel ? 60s : 200ms);
  std::thread canceller;
  if (GetParam().cancel) {
    canceller = std::thread([&] {
      std::this_thread::sleep_for(200ms);
      ctx.Cancel();
    });
  }
  Session s(plain());
  auto start = deadline::Clock::now();
  auto r = s.Do(ctx, {.url = srv.url()});
  // Joined before the first ASSERT, which returns from the test on failure; destroying a thread
  // that is still joinable would terminate the program.
  if (canceller.joinable()) canceller.join();
  // Half the server's 20 s stall, so a call that had merely waited for the reply would fail here.
  EXPECT_LT(deadline::Clock::now() - start, 10s);
  ASSERT_FALSE(r.ok());
  const base::Error& want = GetParam().cancel ? deadline::ErrCancelled : deadline::ErrExpired;
  EXPECT_TRUE(r.error().Is(want)) << r.error().Text();
  // Ended before the call, nothing is sent.
  int before = srv.requests();
  EXPECT_TRUE(s.Do(ctx, {.url = srv.url()}).error().Is(want));
  EXPECT_EQ(srv.requests(), before);
}

INSTANTIATE_TEST_SUITE_P(Ends, EndedContext,
                         testing::Values(EndCase{"cancelled", true}, EndCase{"expired", false}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace libcurl
