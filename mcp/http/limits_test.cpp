// The whole-request and answer-writing limits: a client that trickles its
// request, or that never reads its answer, loses the connection once the
// limit has passed, long before the per-step limits would end it. And the
// network threads: one held up leaves new connections to the others.
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "internal/fdbudget/budget.h"
#include "internal/fsutil/fd.h"
#include "internal/netaddr/netaddr.h"
#include "mcp/http/handler.h"
#include "mcp/http/listener.h"
#include "mcp/http/testing/served.h"

namespace mcphttp {
namespace {

using namespace std::chrono_literals;
using served::Eventually;
using served::Plain;
using served::Served;

// Reads until the server closes or `within` passes with nothing; the bytes
// read, and whether it closed.
std::pair<size_t, bool> drain(int fd, std::chrono::milliseconds within) {
  size_t got = 0;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(within.count())) <= 0) return {got, false};
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return {got, true};
    got += static_cast<size_t>(n);
  }
}

TEST(Limits, WholeRequest) {
  Limits lim;
  lim.request = 300ms;  // header and body steps keep their 10 s each
  Served s(lim);
  fsutil::Fd c = s.Dial();
  std::string head = "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nx";
  ASSERT_EQ(::send(c.get(), head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  auto [n, closed] = drain(c.get(), 5000ms);
  EXPECT_TRUE(closed);
  EXPECT_EQ(n, 0u);  // never answered
}

// Reads from fd, waiting up to 30 s for the first bytes, until `most` bytes
// or nothing more has come; what was read, or -1 when the server closed.
ssize_t readSome(int fd, size_t most) {
  std::string buf(256 << 10, '\0');
  size_t got = 0;
  for (int wait = 30000; got < most; wait = 0) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, wait) != 1) break;
    ssize_t n = ::recv(fd, buf.data(), std::min(buf.size(), most - got), 0);
    if (n <= 0) return -1;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

TEST(Limits, AnswerWrite) {
  fdbudget::Budget budget(1024);
  Limits lim;
  lim.write = 300ms;
  lim.budget = &budget;
  Served s(lim);
  fsutil::Fd c = s.Dial();
  // A first answer read whole: the connection is open and idle, far from
  // any limit, and holds one of the budget's places beside those the
  // network threads hold for their next accepts.
  std::string req = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  ASSERT_EQ(::send(c.get(), req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  std::string first;
  while (!first.ends_with("\r\n\r\nok")) {
    char buf[512];
    pollfd p{c.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 30000), 1) << first;
    ssize_t n = ::recv(c.get(), buf, sizeof buf, 0);
    ASSERT_GT(n, 0) << first;
    first.append(buf, static_cast<size_t>(n));
  }
  const size_t withConnection = budget.Held();

  req = "GET /big HTTP/1.1\r\nHost: a\r\n\r\n";
  ASSERT_EQ(::send(c.get(), req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  // Once the answer has begun to arrive, not reading: the rest cannot be
  // written in time, and the server closes the connection, which gives its
  // place back. (Waiting for its start first keeps a server slow to begin,
  // on a loaded machine, from writing into a reader.)
  pollfd p{c.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 30000), 1);
  EXPECT_TRUE(Eventually([&] { return budget.Held() < withConnection; }))
      << "the server still holds the connection";
  auto [n, closed] = drain(c.get(), 5000ms);
  EXPECT_TRUE(closed);
  EXPECT_LT(n, size_t{64} << 20);
}

// The write limit bounds each step of an answer, not the whole: a client
// that reads a large answer slowly, but keeps reading, gets all of it.
TEST(Limits, ASlowReaderThatKeepsReadingIsServed) {
  Limits lim;
  lim.write = 2s;
  Served s(lim);
  fsutil::Fd c = s.Dial();
  std::string req = "GET /big HTTP/1.1\r\nHost: a\r\n\r\n";
  ASSERT_EQ(::send(c.get(), req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  constexpr size_t kAnswer = size_t{64} << 20;
  size_t got = 0;
  // The slowness is the reader's own: a mebibyte at most, then a fifth of
  // the limit with the answer unread, until the answer has taken longer
  // than the limit. Every pause is well within the limit, their sum is not,
  // and what came meanwhile (a few MiB) is far from the whole.
  for (auto began = std::chrono::steady_clock::now();
       std::chrono::steady_clock::now() - began <= lim.write;) {
    ssize_t n = readSome(c.get(), size_t{1} << 20);
    ASSERT_GT(n, 0) << "closed after " << got << " bytes";
    got += static_cast<size_t>(n);
    std::this_thread::sleep_for(lim.write / 5);
  }
  while (got < kAnswer) {
    ssize_t n = readSome(c.get(), kAnswer - got);
    ASSERT_GT(n, 0) << "closed after " << got << " bytes";
    got += static_cast<size_t>(n);
  }
}

// Answers every request with "ok", counting them.
class Counting : public Handler {
 public:
  bool Admit(Request&, Response&) override { return true; }
  size_t BodyLimit(const Request&) const override { return 0; }
  void Serve(Request&, Response& w, const Later&) override {
    w.body = "ok";
    served++;
  }
  std::atomic<size_t> served{0};
};

// A client that pipelines requests and reads no answer gets only as many
// answered as a bounded part of the system's buffers holds: the server
// stops reading it once its answers stop going out, long before megabytes
// of them wait in the connection.
TEST(Limits, WhatAClientLeavesUnreadIsBounded) {
  served::Served<Counting> s(Limits{});
  auto hp = netaddr::SplitHostPort(s.Addr()).value();
  fsutil::Fd c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int small = 4096;
  ::setsockopt(c.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(hp.port)));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(c.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ::fcntl(c.get(), F_SETFL, O_NONBLOCK);
  const std::string req = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  std::string many;
  for (int i = 0; i < 4096; ++i) many += req;
  // Far more than is ever answered: 200,000 requests, as fast as the
  // server takes them, until the count of answers stands still.
  size_t sent = 0, last = 0;
  int still = 0;
  for (auto until = std::chrono::steady_clock::now() + 30s;
       still < 5 && std::chrono::steady_clock::now() < until;) {
    while (sent < 200000 * req.size()) {
      ssize_t n =
          ::send(c.get(), many.data(), std::min(many.size(), 200000 * req.size() - sent), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    std::this_thread::sleep_for(200ms);
    size_t now = s.h->served.load();
    still = now == last ? still + 1 : 0;
    last = now;
  }
  const size_t answer = std::string_view("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok").size();
  EXPECT_EQ(still, 5) << "still answering after 30 s";
  EXPECT_LT(last * answer, size_t{1} << 20) << last << " answers";
  EXPECT_LT(sent, 200000 * req.size()) << "every request was read";
}

// After a refusal the connection reads and drops what the client still
// sends for a moment only, however fast the client sends.
TEST(Limits, ARefusedClientThatKeepsSendingIsClosed) {
  Served s(Limits{});
  fsutil::Fd c = s.Dial();
  std::string bad = "GET /x HTTP/1.1\r\nHost: a\r\nNo colon here\r\n\r\n";
  ASSERT_EQ(::send(c.get(), bad.data(), bad.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bad.size()));
  timeval tv{1, 0};
  ::setsockopt(c.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::string junk(64 << 10, 'j');
  bool closed = false;
  for (auto until = std::chrono::steady_clock::now() + 20s;
       !closed && std::chrono::steady_clock::now() < until;)
    closed = ::send(c.get(), junk.data(), junk.size(), MSG_NOSIGNAL) < 0 && errno != EAGAIN;
  EXPECT_TRUE(closed);
}

// Every network thread waits for new connections on the one listening
// socket, so while one is held up the others take them all. (Were each
// thread given its own share of the connections, some of these would wait
// for the held one.)
TEST(Limits, HeldNetworkThreadLeavesNewConnectionsToTheOthers) {
  Served s(Limits{});
  struct Release {
    Plain& h;
    ~Release() { h.Release(); }
  } release{*s.h};
  fsutil::Fd held = s.Dial();
  std::string hold = "GET /hold HTTP/1.1\r\nHost: a\r\n\r\n";
  ASSERT_EQ(::send(held.get(), hold.data(), hold.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hold.size()));
  ASSERT_TRUE(s.h->WaitHeld());
  for (int i = 0; i < 32; ++i) {
    fsutil::Fd c = s.Dial();
    std::string req = "GET / HTTP/1.0\r\n\r\n";
    ASSERT_EQ(::send(c.get(), req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    auto [n, closed] = drain(c.get(), 5000ms);
    ASSERT_TRUE(closed && n > 0) << "connection " << i << " was not answered while a thread was held";
  }
}

TEST(Limits, UnsetLeavesOtherRequestsAlone) {
  Served s(Limits{});
  fsutil::Fd c = s.Dial();
  std::string req = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  ASSERT_EQ(::send(c.get(), req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  auto [n, closed] = drain(c.get(), 1000ms);
  EXPECT_FALSE(closed);  // kept alive
  EXPECT_GT(n, 0u);
}

}  // namespace
}  // namespace mcphttp
