// The listener when descriptors run short: every connection holds a place
// in one descriptor budget, the tool server's connections are admitted
// before another listener's, and a run of failed accepts (the budget
// passed by, the limit reached anyway) is logged once, with its count when
// it ends.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "internal/fdbudget/budget.h"
#include "internal/fsutil/fd.h"
#include "internal/netaddr/netaddr.h"
#include "mcp/http/handler.h"
#include "mcp/http/listener.h"
#include "mcp/http/testing/served.h"
#include "testsupport/logcapture.h"

namespace mcphttp {
namespace {

using namespace std::chrono_literals;

using served::Served;

void send(int fd, std::string_view bytes) {
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// Whether an answer begins to arrive within the time.
bool answered(int fd, std::chrono::milliseconds within) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(within.count())) != 1) return false;
  char buf[512];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  return n > 0 && std::string_view(buf, static_cast<size_t>(n)).starts_with("HTTP/1.1 200");
}

size_t count(const std::vector<std::string>& lines, std::string_view part) {
  return std::count_if(lines.begin(), lines.end(),
                       [&](const std::string& m) { return m.find(part) != std::string::npos; });
}

// Another listener's connections that hold their places (each in the
// middle of a body that never comes, so none is idle enough to close)
// take at most that listener's share; the tool server's listener is still
// served at once, and the budget's pool is never passed.
TEST(Descriptors, AtTheBudgetsBoundToolCallsAreAdmittedFirst) {
  fdbudget::Budget budget(65);  // pool 49: 40 for other listeners, 6 kept for the tool server
  Limits other;
  other.budget = &budget;
  other.use = fdbudget::Use::kListener;
  Limits tools = other;
  tools.use = fdbudget::Use::kToolCalls;
  Served acme(other), mcp(tools);

  std::vector<fsutil::Fd> stalled;
  auto stall = [&] {
    stalled.push_back(acme.Dial());
    send(stalled.back().get(), "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\n");
  };
  for (int i = 0; i < 40; ++i) stall();
  // More until the share is spent (one closed before its header was read,
  // to admit another, leaves a place).
  for (int i = 0; i < 200 && !served::Eventually([&] { return budget.Free(fdbudget::Use::kListener) == 0; }, 50ms);
       ++i)
    stall();
  ASSERT_EQ(budget.Free(fdbudget::Use::kListener), 0u);
  for (int i = 0; i < 20; ++i) stall();  // these wait in the system's queue
  EXPECT_LE(budget.Held(fdbudget::Use::kListener), budget.Cap(fdbudget::Use::kListener));
  for (int i = 0; i < 5; ++i) {
    fsutil::Fd c = mcp.Dial();
    send(c.get(), "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_TRUE(answered(c.get(), 5s)) << "tool call " << i;
    EXPECT_LE(budget.Held(), budget.pool());
  }
  // The other listener's connections beyond its share wait in the
  // system's queue, unanswered, until places come free.
  stalled.clear();
  fsutil::Fd late = acme.Dial();
  send(late.get(), "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_TRUE(answered(late.get(), 10s));
}

// Admits every request, one that carries "Authorization: Bearer good" as a
// token holder's; answers "/fill" with 512 KiB and anything else with "ok".
class Vouching : public Handler {
 public:
  bool Admit(Request& r, Response&) override {
    if (r.Header("Authorization") == "Bearer good") r.admitted.caller = Caller{"id", "fp", "127.0.0.1"};
    return true;
  }
  size_t BodyLimit(const Request&) const override { return 1024; }
  void Serve(Request& r, Response& w, const Later&) override {
    w.body = r.path == "/fill" ? std::string(512 << 10, 'f') : "ok";
  }
};

// A connection to addr whose receive buffer is small, so that answers it
// does not read fill it quickly; non-blocking.
fsutil::Fd dialSmall(const std::string& addr) {
  auto hp = netaddr::SplitHostPort(addr).value();
  fsutil::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int small = 4096;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(hp.port)));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ::fcntl(fd.get(), F_SETFL, O_NONBLOCK);
  return fd;
}

// Outsiders (no token) that pipeline requests and never read the answers
// fill the budget, each in the middle of writing an answer, where no write
// limit will end them soon. They are closed to make room, and a token
// holder's new connection is served, again and again.
TEST(Descriptors, OutsidersThatReadNothingMakeRoomForTokenHolders) {
  fdbudget::Budget budget(40);  // a pool of 24
  Limits lim;
  lim.budget = &budget;
  lim.use = fdbudget::Use::kToolCalls;
  lim.write = std::chrono::minutes(10);
  lim.idle = std::chrono::minutes(10);
  Served<Vouching> s(lim);
  const std::string token = "GET /t HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer good\r\n\r\n";
  std::string pipeline;
  for (int i = 0; i < 40; ++i) pipeline += "GET /fill HTTP/1.1\r\nHost: a\r\n\r\n";
  std::vector<fsutil::Fd> outsiders;
  auto outsider = [&] {
    outsiders.push_back(dialSmall(s.Addr()));
    (void)::send(outsiders.back().get(), pipeline.data(), pipeline.size(), MSG_NOSIGNAL);
  };
  for (int i = 0; i < 30; ++i) outsider();
  // More until the pool is spent: the network threads waiting for room
  // may close more of them than were waiting.
  for (int i = 0; i < 200 && !served::Eventually([&] { return budget.Free(fdbudget::Use::kToolCalls) == 0; }, 50ms);
       ++i)
    outsider();
  ASSERT_EQ(budget.Free(fdbudget::Use::kToolCalls), 0u);
  for (int i = 0; i < 5; ++i) {
    fsutil::Fd c = s.Dial();
    send(c.get(), token);
    EXPECT_TRUE(answered(c.get(), 10s)) << "token holder " << i;
    EXPECT_LE(budget.Held(), budget.pool());
  }
}

// Whether the server closed fd within the time (what arrives first is read
// and dropped).
bool closedWithin(int fd, std::chrono::milliseconds within) {
  for (auto until = std::chrono::steady_clock::now() + within;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) != 1) return false;
    char buf[512];
    if (::recv(fd, buf, sizeof buf, 0) <= 0) return true;
  }
}

// At the bound, the connections without an admitted request go first, the
// one longest without progress first, idle or busy; a token holder's idle
// connection only once none of them is left, though it is the oldest.
TEST(Descriptors, AtTheBoundOutsidersGoBeforeATokenHoldersIdleConnection) {
  Limits lim;
  lim.maxConnections = 4;
  lim.idle = std::chrono::minutes(10);
  Served<Vouching> s(lim);
  const std::string token = "GET /t HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer good\r\n\r\n";
  fsutil::Fd kept = s.Dial();
  send(kept.get(), token);
  ASSERT_TRUE(answered(kept.get(), 10s));
  std::vector<fsutil::Fd> outsiders;
  for (int i = 0; i < 3; ++i) {
    outsiders.push_back(s.Dial());
    send(outsiders.back().get(), "GET /healthz HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_TRUE(answered(outsiders.back().get(), 10s)) << i;
  }
  // Which outsider goes first depends on when each answer's end was
  // noted; one goes for each holder, whichever.
  auto closedOutsiders = [&] {
    size_t n = 0;
    for (auto& o : outsiders) n += closedWithin(o.get(), 0ms);
    return n;
  };
  std::vector<fsutil::Fd> holders;
  for (size_t i = 0; i < 3; ++i) {
    holders.push_back(s.Dial());
    send(holders.back().get(), token);
    ASSERT_TRUE(answered(holders.back().get(), 10s)) << i;
    EXPECT_TRUE(served::Eventually([&] { return closedOutsiders() == i + 1; }, 5s)) << "holder " << i;
    EXPECT_FALSE(closedWithin(kept.get(), 100ms)) << "closed for holder " << i;
  }
  // No outsider is left: the longest idle token holder's goes.
  fsutil::Fd last = s.Dial();
  send(last.get(), token);
  ASSERT_TRUE(answered(last.get(), 10s));
  EXPECT_TRUE(closedWithin(kept.get(), 5s));
  for (auto& h : holders) EXPECT_FALSE(closedWithin(h.get(), 100ms));
}

// The budget counts what the process holds besides its connections (here
// descriptors opened for good, as threads, watches and kept directories
// are): a flood of idle outsiders at a low descriptor limit never takes the
// process to it. No accept fails, a token holder is served, and what a tool
// opens for a moment still opens. The outsiders dial from a process of
// their own, as they would.
TEST(Descriptors, TheBudgetLeavesRoomForEveryDescriptorHeldOtherwise) {
  testsupport::LogCapture log;
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  const size_t limit = fdbudget::OpenDescriptors(old.rlim_cur) + 400;
  rlimit low = old;
  low.rlim_cur = limit;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  struct Restore {
    rlimit r;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &r); }
  } restore{old};
  std::vector<fsutil::Fd> elsewhere;
  for (int i = 0; i < 250; ++i) elsewhere.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  fdbudget::Counting counting;
  counting.open = [limit] { return fdbudget::OpenDescriptors(limit); };
  fdbudget::Budget budget(limit, counting);
  Limits lim;
  lim.budget = &budget;
  lim.use = fdbudget::Use::kToolCalls;
  lim.idle = std::chrono::minutes(10);
  Served<Vouching> s(lim);
  // The listener's own event loops, opened since the budget was made, are
  // counted as the budget counts by itself within a second.
  budget.Recount();

  // 150 idle outsiders, more than the budget leaves for connections.
  auto hp = netaddr::SplitHostPort(s.Addr()).value();
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(hp.port)));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  pid_t dialer = ::fork();
  ASSERT_GE(dialer, 0);
  if (dialer == 0) {
    ::setrlimit(RLIMIT_NOFILE, &old);
    int dialed = 0;
    for (int i = 0; i < 150; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      dialed += fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    }
    char done = static_cast<char>(dialed == 150);
    (void)::write(ready[1], &done, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char done = 0;
  ASSERT_EQ(::read(ready[0], &done, 1), 1);
  ::close(ready[0]);
  struct Stop {
    pid_t pid;
    ~Stop() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } stop{dialer};
  ASSERT_EQ(done, 1) << "the outsiders could not all dial";

  const std::string token = "GET /t HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer good\r\n\r\n";
  for (int i = 0; i < 3; ++i) {
    fsutil::Fd c = s.Dial();
    ASSERT_TRUE(c);
    send(c.get(), token);
    EXPECT_TRUE(answered(c.get(), 10s)) << "token holder " << i;
  }
  std::vector<fsutil::Fd> files;
  for (int i = 0; i < 20; ++i) {
    files.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(files.back()) << "file " << i << ": " << std::strerror(errno);
  }
  EXPECT_EQ(count(log.Messages(), "mcp: accept error"), 0u) << testing::PrintToString(log.Messages());
  EXPECT_GE(budget.Outside(), 250u);
}

// Idle connections of a listener whose share is spent make room, oldest
// first, for connections that wait; the episode is logged once.
TEST(Descriptors, ASpentShareClosesTheLongestIdle) {
  testsupport::LogCapture log;
  fdbudget::Budget budget(65);
  Limits lim;
  lim.budget = &budget;
  Served s(lim);
  std::vector<fsutil::Fd> idle;
  for (size_t i = 0; i < 60; ++i) {
    idle.push_back(s.Dial());
    send(idle.back().get(), "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_TRUE(answered(idle.back().get(), 10s)) << "connection " << i;
    EXPECT_LE(budget.Held(), budget.Cap(fdbudget::Use::kListener));
  }
  // The first connections were closed to admit the last ones.
  EXPECT_TRUE(served::Eventually([&] {
    pollfd p{idle.front().get(), POLLIN, 0};
    char b;
    return ::poll(&p, 1, 0) == 1 && ::recv(idle.front().get(), &b, 1, 0) == 0;
  }));
  EXPECT_EQ(count(log.Messages(), "descriptor budget has no more"), 1u);
}

// Accepts fail while the process has no descriptor left (something else
// took them all); one line says so when it begins, one with the count
// once accepts have stopped failing, however many failed, on however many
// network threads.
TEST(Descriptors, AnEpisodeOfFailedAcceptsIsLoggedOnceWithItsCount) {
  testsupport::LogCapture log;
  Served s(Limits{});
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  // Few enough descriptors to fill them all quickly.
  rlimit low = old;
  low.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<fsutil::Fd> filler;
  for (;;) {
    int fd = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) break;
    filler.emplace_back(fd);
  }
  filler.pop_back();  // the client's socket takes the last one
  fsutil::Fd c = s.Dial();
  ASSERT_TRUE(log.WaitFor("mcp: accept error: ", 20s));
  // A while of failing, every network thread retrying.
  std::this_thread::sleep_for(300ms);
  filler.clear();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  send(c.get(), "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_TRUE(answered(c.get(), 10s));
  ASSERT_TRUE(log.WaitFor("mcp: accepting again after ", 20s));
  auto lines = log.Messages();
  EXPECT_EQ(count(lines, "mcp: accept error: too many open files"), 1u) << testing::PrintToString(lines);
  EXPECT_EQ(count(lines, "mcp: accepting again after "), 1u) << testing::PrintToString(lines);
  auto end = std::find_if(lines.begin(), lines.end(),
                          [](const std::string& m) { return m.starts_with("mcp: accepting again after "); });
  ASSERT_NE(end, lines.end());
  size_t n = std::stoul(end->substr(std::string_view("mcp: accepting again after ").size()));
  EXPECT_GE(n, 1u) << *end;
}

}  // namespace
}  // namespace mcphttp
