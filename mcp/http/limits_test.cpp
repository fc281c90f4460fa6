// The whole-request and answer-writing limits: a client that trickles its
// request, or that never reads its answer, loses the connection once the
// limit has passed, long before the per-step limits would end it. And the
// network threads: one held up leaves new connections to the others.
#include <poll.h>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "internal/fsutil/fd.h"
#include "internal/netaddr/netaddr.h"
#include "mcp/http/handler.h"
#include "mcp/http/listener.h"
#include "mcp/http/testing/served.h"

namespace mcphttp {
namespace {

using namespace std::chrono_literals;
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

TEST(Limits, AnswerWrite) {
  Limits lim;
  lim.write = 300ms;
  Served s(lim);
  fsutil::Fd c = s.Dial();
  std::string req = "GET /big HTTP/1.1\r\nHost: a\r\n\r\n";
  ASSERT_EQ(::send(c.get(), req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  // Once the answer has begun to arrive, not reading for a while: the rest
  // cannot be written in time. (Waiting for its start first keeps a server
  // slow to begin, on a loaded machine, from writing into a reader.)
  pollfd p{c.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 30000), 1);
  std::this_thread::sleep_for(2s);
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
  size_t got = 0;
  auto began = std::chrono::steady_clock::now();
  std::string buf(256 << 10, '\0');
  while (got < (size_t{64} << 20)) {
    pollfd p{c.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 30000), 1) << got;
    ssize_t n = ::recv(c.get(), buf.data(), buf.size(), 0);
    ASSERT_GT(n, 0) << "closed after " << got << " bytes";
    got += static_cast<size_t>(n);
    std::this_thread::sleep_for(20ms);
  }
  // It took longer than the limit: the limit was not the answer's.
  EXPECT_GT(std::chrono::steady_clock::now() - began, lim.write);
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
