// Which connection is closed to make room at the connection bound, over
// TLS above all: a client may send its request from the end of its
// handshake, however long the handshake took, so a connection just through
// it goes after an outsider that was refused, and after one that sent
// nothing since its own handshake; and a handshake that stands still goes
// before one that goes on. Then the room alone (room.h): the order in which
// what happened on connections makes them give way.
#include <map>
#include <memory>
#include <ostream>
#include <poll.h>
#include <string>
#include <utility>
#include <vector>

#include <sys/socket.h>

#include <gtest/gtest.h>

#include "internal/fsutil/fd.h"
#include "mcp/http/handler.h"
#include "mcp/http/listener.h"
#include "mcp/http/reload.h"
#include "mcp/http/room.h"
#include "mcp/http/testing/served.h"
#include "mcp/http/testing/tlsclient.h"
#include "mcp/http/tls.h"
#include "testsupport/pki.h"
#include "testsupport/tempdir.h"

namespace mcphttp {
namespace {

using namespace std::chrono_literals;
using served::TLSClient;

// Admits "Authorization: Bearer good" as a token holder's, and anything
// else as an outsider's, but refuses "/refused" with an answer far larger
// than the sockets hold: a refused client that reads nothing stays in the
// middle of its answer until it is closed.
class Gatekeeper : public Handler {
 public:
  bool Admit(Request& r, Response& w) override {
    if (r.path == "/refused") {
      w.status = 401;
      w.body = std::string(16 << 20, 'r');
      return false;
    }
    if (r.Header("Authorization") == "Bearer good") r.admitted.caller = Caller{"id", "fp", "127.0.0.1"};
    return true;
  }
  size_t BodyLimit(const Request&) const override { return 0; }
  void Serve(Request&, Response& w, const Later&) override { w.body = "ok"; }
};

const std::string kToken = "GET /t HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer good\r\n\r\n";
const std::string kRefused = "GET /refused HTTP/1.1\r\nHost: a\r\n\r\n";

// Two connections at most, which wait as long as the test needs, over TLS
// or plain TCP.
struct Bound {
  explicit Bound(bool tls) : served(limits(), tls ? settings() : nullptr) {}

  static Limits limits() {
    Limits lim;
    lim.maxConnections = 2;
    lim.header = lim.idle = lim.write = std::chrono::minutes(10);
    return lim;
  }
  std::shared_ptr<TLSSettings> settings() {
    testsupport::ServerCert("127.0.0.1").Write(dir.Sub("cert.pem"), dir.Sub("key.pem"));
    auto s = std::make_shared<TLSSettings>();
    s->certs = CertReloader::New(dir.Sub("cert.pem"), dir.Sub("key.pem")).value();
    return s;
  }

  testsupport::TempDir dir;
  served::Served<Gatekeeper> served;
};

// A plain connection: the status line of the answer to request, or "".
std::string plainStatus(int fd, const std::string& request) {
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    return "";
  std::string got;
  char buf[4096];
  while (got.find("\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return "";
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return "";
    got.append(buf, static_cast<size_t>(n));
  }
  return got.substr(0, got.find("\r\n"));
}

bool plainClosedWithin(int fd, std::chrono::milliseconds within) {
  char buf[65536];
  for (auto until = std::chrono::steady_clock::now() + within;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() < 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN)) return true;
  }
}

// The other connection at the bound, beside one just through its handshake.
enum class Other { kRefused, kSilent };

struct Case {
  std::string name;
  bool tls;
  Other other;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class JustReady : public testing::TestWithParam<Case> {};

// The bound is reached with a connection whose client may just now send
// its request, and another; a third comes. The other is closed for it, and
// the first is served. Each step is known done before the next: the server
// answers the client's last handshake message only once it noted it, and
// a refusal only once it noted that.
TEST_P(JustReady, TheOtherIsClosedFirst) {
  const Case& c = GetParam();
  Bound b(c.tls);
  const std::string addr = b.served.Addr();
  std::unique_ptr<TLSClient> silent, ready, other;
  fsutil::Fd plainReady, plainOther;
  if (c.other == Other::kSilent) {
    silent = std::make_unique<TLSClient>(addr, TLS1_2_VERSION);
    ASSERT_TRUE(silent->Handshake());
  }
  // Through its handshake: over TLS 1.2 the server's last message, which
  // the client waits for, goes out after the client's last was noted.
  if (c.tls) {
    ready = std::make_unique<TLSClient>(addr, TLS1_2_VERSION);
    ASSERT_TRUE(ready->Handshake());
  } else {
    plainReady = b.served.Dial();
  }
  switch (c.other) {
    case Other::kRefused:
      if (c.tls) {
        other = std::make_unique<TLSClient>(addr);
        ASSERT_TRUE(other->Handshake());
        ASSERT_EQ(other->StatusOf(kRefused), "HTTP/1.1 401 Unauthorized");
      } else {
        plainOther = b.served.Dial();
        ASSERT_EQ(plainStatus(plainOther.get(), kRefused), "HTTP/1.1 401 Unauthorized");
      }
      break;
    case Other::kSilent:
      other = std::move(silent);
      break;
  }

  // The third: accepted, so the bound was met.
  if (c.tls) {
    TLSClient third(addr);
    ASSERT_TRUE(third.Handshake());
    EXPECT_EQ(third.StatusOf(kToken), "HTTP/1.1 200 OK");
    EXPECT_TRUE(other->ClosedWithin(10s));
    EXPECT_EQ(ready->StatusOf(kToken), "HTTP/1.1 200 OK") << "the connection just through its handshake";
  } else {
    fsutil::Fd third = b.served.Dial();
    EXPECT_EQ(plainStatus(third.get(), kToken), "HTTP/1.1 200 OK");
    EXPECT_TRUE(plainClosedWithin(plainOther.get(), 10s));
    EXPECT_EQ(plainStatus(plainReady.get(), kToken), "HTTP/1.1 200 OK") << "the connection just accepted";
  }
}

INSTANTIATE_TEST_SUITE_P(Room, JustReady,
                         testing::ValuesIn(std::vector<Case>{
                             {"Refused", true, Other::kRefused},
                             {"SilentSinceItsHandshake", true, Other::kSilent},
                             {"PlainRefused", false, Other::kRefused},
                         }),
                         [](const auto& info) { return info.param.name; });

// Two handshakes at the bound: the older one's client hello comes after
// the other's, which then stands still. The one that stands still is
// closed for a third connection, and the older one finishes and is served.
TEST(Room, AStalledHandshakeGoesBeforeOneThatGoesOn) {
  Bound b(true);
  const std::string addr = b.served.Addr();
  TLSClient older(addr);
  TLSClient stalled(addr);
  ASSERT_TRUE(stalled.Send(stalled.Step()));
  ASSERT_TRUE(stalled.Await());
  ASSERT_TRUE(older.Send(older.Step()));
  ASSERT_TRUE(older.Await());

  TLSClient third(addr);
  ASSERT_TRUE(third.Handshake());
  EXPECT_TRUE(stalled.ClosedWithin(10s));
  ASSERT_TRUE(older.Handshake());
  EXPECT_EQ(older.StatusOf(kToken), "HTTP/1.1 200 OK");
}

// A connection as the room sees it, and nothing more: its client never has
// bytes waiting unread.
struct Guest : detail::Occupant {
  explicit Guest(std::string n) : name(std::move(n)) {}
  void Abort() override {}
  bool Unread() const override { return false; }
  std::string name;
};

using detail::Event;

struct OrderCase {
  std::string name;
  // What happened, in turn; a guest enters the room at its first mention.
  std::vector<std::pair<std::string, Event>> script;
  // Who gives way, in turn, at the bound (no connection is spared for
  // being fresh); then nobody.
  std::vector<std::string> evicted;
};
void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class GiveWay : public testing::TestWithParam<OrderCase> {};

TEST_P(GiveWay, InTheOrderOfTheirStages) {
  const OrderCase& c = GetParam();
  detail::Room room;
  std::map<std::string, std::unique_ptr<Guest>> guests;
  for (const auto& [who, e] : c.script) {
    auto& g = guests[who];
    if (!g) {
      g = std::make_unique<Guest>(who);
      room.Enter(g.get());
    }
    room.Hear(g.get(), e);
  }
  std::vector<std::string> evicted;
  while (auto* g = room.Evict(false)) evicted.push_back(static_cast<Guest*>(g)->name);
  EXPECT_EQ(evicted, c.evicted);
  EXPECT_EQ(room.Closing(), evicted.size());
  for (const auto& [who, g] : guests) room.Leave(g.get());
  EXPECT_EQ(room.Closing(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Room, GiveWay,
                         testing::ValuesIn(std::vector<OrderCase>{
                             // Those without a credential first, the refused ahead of them; a
                             // token holder's idle connection last.
                             {"RefusedThenOutsidersThenVouchedIdle",
                              {{"vouched", Event::kVouched},
                               {"vouched", Event::kWaiting},
                               {"outsider", Event::kWorking},
                               {"refused", Event::kRefused}},
                              {"refused", "outsider", "vouched"}},
                             // A token holder's request in progress, an event stream and a
                             // request served on a thread of its own never give way; a token
                             // holder refused on a later request is still a token holder's.
                             {"NeverWorkingVouchedNorHeld",
                              {{"working", Event::kVouched},
                               {"stream", Event::kVouched},
                               {"stream", Event::kHeld},
                               {"served", Event::kWorking},
                               {"served", Event::kHeld},
                               {"refusedLater", Event::kVouched},
                               {"refusedLater", Event::kWaiting},
                               {"refusedLater", Event::kRefused}},
                              {}},
                             // Outsiders go the longest without progress first: an answer out is
                             // progress, and so is the first part of a request (its client is
                             // silent no more), but a header that keeps coming in pieces is not.
                             {"APieceOfAHeaderIsProgressOnce",
                              {{"a", Event::kBegun},
                               {"b", Event::kBegun},
                               {"a", Event::kBegun},
                               {"a", Event::kBegun},
                               {"c", Event::kWorking},
                               {"c", Event::kWaiting},
                               {"c", Event::kBegun}},
                              {"a", "b", "c"}},
                             {"AnAnswerOutIsProgress",
                              {{"a", Event::kWorking}, {"b", Event::kWorking}, {"a", Event::kWaiting}},
                              {"b", "a"}},
                             // Each message of a client's handshake is progress.
                             {"EachHandshakeMessageIsProgress",
                              {{"a", Event::kStepped}, {"b", Event::kStepped}, {"a", Event::kStepped}},
                              {"b", "a"}},
                         }),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace mcphttp
