/*
 * Resolves a name to its addresses without blocking, asking the configured name servers one after
 * another. LookupAddrs answers IP literals and hosts file names at once and otherwise starts a
 * NameQuery. For each server, nameSteps sends every question over UDP, repeats truncated answers
 * over TCP and hands the full set to the judge, whose verdict ends the lookup or moves it to the
 * next server. All steps share one state without a lock, so Start, Cancel and the callbacks must
 * not run at the same time.
 */
#include "acme/server/lookup.h"

#include <algorithm>
#include <optional>
#include <random>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "internal/dns/resolver.h"
#include "internal/netaddr/netaddr.h"

namespace acmeserver {

namespace {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

// Covers a server's whole turn, UDP and TCP together, as the timer is set once per server. Three
// silent servers take 15 seconds a round, unless the deadline comes first.
constexpr auto kPerServer = std::chrono::seconds(5);
// Larger than any answer a name server sends to a query offering 1232 bytes.
constexpr size_t kMaxUDPAnswer = 4096;

// A generator per thread needs no lock; the cast keeps the low 16 bits, the width of a DNS ID.
uint16_t queryID() {
  static thread_local std::mt19937 gen{std::random_device{}()};
  return static_cast<uint16_t>(gen());
}

// A reply counts only if it repeats the ID and the single question it answers. The size check
// comes first because front() on an empty list is undefined.
bool answers(const dns::Message& reply, const dns::Message& query) {
  if (!reply.response || reply.id != query.id || reply.questions.size() != 1) return false;
  const auto& q = query.questions.front();
  const auto& r = reply.questions.front();
  return r.type == q.type && r.cls == q.cls && dns::SameName(r.name, q.name);
}

}  // namespace

struct NameQuery::state {
  state(Executor ex, std::chrono::steady_clock::time_point d, std::vector<std::string> sv, std::string n,
        std::vector<uint16_t> t, Judge j, Done dn)
      : deadline(d),
        servers(std::move(sv)),
        name(std::move(n)),
        types(std::move(t)),
        judge(std::move(j)),
        done(std::move(dn)),
        udp(ex),
        tcp(ex),
        timer(ex) {}

  std::chrono::steady_clock::time_point deadline;
  std::vector<std::string> servers;
  std::string name;
  std::vector<uint16_t> types;
  Judge judge;
  Done done;
  asio::ip::udp::socket udp;
  asio::ip::tcp::socket tcp;
  asio::steady_timer timer;
  // server is the endpoint being asked; from is filled by each receive and compared with it.
  asio::ip::udp::endpoint server, from;
  // The next server to ask, so already one past the current one.
  size_t index = 0;
  // Set only when the timer runs out; a socket error or a bad answer does not earn another round.
  bool silentInRound = false;
  // Every step's callback carries the generation it was started in; one of
  // an earlier server, or of a lookup that ended, does nothing.
  uint64_t gen = 0;
  // queries, wires and replies run in step: the same index is one question, its encoded bytes and
  // its answer.
  std::vector<dns::Message> queries;
  std::vector<std::string> wires;
  std::vector<std::optional<dns::Message>> replies;
  // How many entries of replies are still empty.
  size_t pending = 0;
  size_t tcpAt = 0;  // the reply asked again over TCP
  // Used for UDP and TCP in turn. It lives in the state because the bytes must stay put until an
  // operation completes.
  std::string buf;
  // The latest failure, reported if the servers run out.
  base::Error last;

  std::string where() const {
    return netaddr::JoinHostPort(server.address().to_string(), std::to_string(server.port()));
  }
  // Cancelling cannot call back a handler that is already queued with success, so the generation
  // is raised as well and such a handler finds itself out of date. The sockets can be opened again
  // for the next server.
  void close() {
    ++gen;
    error_code ec;
    timer.cancel();
    udp.close(ec);
    tcp.close(ec);
  }
};

NameQuery::NameQuery(Executor ex, std::chrono::steady_clock::time_point deadline, std::vector<std::string> servers,
                     std::string name, std::vector<uint16_t> types, Judge judge, Done done)
    : s_(std::make_unique<state>(std::move(ex), deadline, std::move(servers), std::move(name), std::move(types),
                                 std::move(judge), std::move(done))) {}

// Defined here because the unique_ptr needs the complete state to delete it.
NameQuery::~NameQuery() = default;

// The steps of one lookup, on the state the query holds; each callback
// keeps the query alive.
class nameSteps {
 public:
  using Self = std::shared_ptr<NameQuery>;

  // Drops whatever is left of the previous server and begins with the next. With servers A and B,
  // if A times out and B fails, index is 2 and silentInRound is set, so the round restarts at A;
  // had A failed with an error instead, the lookup would end with B's failure.
  static void next(const Self& self, NameQuery::state& s) {
    s.close();
    const bool timeLeft = std::chrono::steady_clock::now() < s.deadline;
    // A round in which some server gave no answer at all is asked again
    // while time is left, as a datagram may have been lost; one in which
    // every server answered, and none to the point, ends the lookup.
    if (s.index >= s.servers.size() && s.silentInRound && timeLeft) {
      s.index = 0;
      s.silentInRound = false;
    }
    // An empty server list comes straight here and gets the general message.
    if (s.index >= s.servers.size() || !timeLeft) {
      return end(s, s.last ? s.last : base::Fail("lookup {}: no name server answered", s.name));
    }
    const std::string& server = s.servers[s.index++];
    std::string host = server, port = "53";
    // An entry that does not split is taken whole as the host, with port 53.
    if (auto hp = netaddr::SplitHostPort(server)) {
      host = hp->host;
      port = hp->port;
    }
    error_code ec;
    auto addr = asio::ip::make_address(host, ec);
    // The digit and length checks come before std::stoul, which therefore cannot throw; "70000"
    // passes them and is stopped by the range check.
    if (ec || port.empty() || port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5 ||
        std::stoul(port) > 65535) {
      s.last = base::Fail("lookup {}: name server {} is not an address", s.name, server);
      return next(self, s);
    }
    s.server = {addr, static_cast<unsigned short>(std::stoul(port))};
    s.queries.clear();
    s.wires.clear();
    for (uint16_t type : s.types) {
      dns::Message q = dns::NewQuery(queryID(), s.name, type);
      // IDs within one batch are kept distinct, so that no two open questions share one.
      while (std::any_of(s.queries.begin(), s.queries.end(), [&](const dns::Message& o) { return o.id == q.id; }))
        q.id = queryID();
      auto wire = dns::Encode(q);
      // A name that cannot be encoded would fail the same way for each server, so this ends the
      // lookup.
      if (!wire) return end(s, base::Fail("lookup {}: {}", s.name, base::Cause(wire.error())));
      s.queries.push_back(std::move(q));
      s.wires.push_back(std::move(*wire));
    }
    s.replies.assign(s.queries.size(), std::nullopt);
    s.pending = s.queries.size();
    s.timer.expires_at(std::min(s.deadline, std::chrono::steady_clock::now() + kPerServer));
    s.timer.async_wait([self, &s, gen = s.gen](error_code ec) {
      if (ec || gen != s.gen) return;
      s.last = base::Fail("lookup {} on {}: no answer in time", s.name, s.where());
      s.silentInRound = true;
      next(self, s);
    });
    s.udp.open(s.server.protocol(), ec);
    if (ec) return failed(self, s, "socket", ec);
    send(self, s, 0);
  }

  // Sends the questions one by one and only then starts to receive; a reply that comes early waits
  // in the socket's buffer.
  static void send(const Self& self, NameQuery::state& s, size_t i) {
    if (i == s.wires.size()) return receive(self, s);
    s.udp.async_send_to(asio::buffer(s.wires[i]), s.server, [self, &s, i, gen = s.gen](error_code ec, size_t) {
      if (gen != s.gen) return;
      if (ec) return failed(self, s, "send", ec);
      send(self, s, i + 1);
    });
  }

  static void receive(const Self& self, NameQuery::state& s) {
    s.buf.resize(kMaxUDPAnswer);
    s.udp.async_receive_from(asio::buffer(s.buf), s.from, [self, &s, gen = s.gen](error_code ec, size_t n) {
      if (gen != s.gen) return;
      if (ec) return failed(self, s, "receive", ec);
      // An answer from anyone but the server asked, or to another question,
      // is dropped, as a stub resolver must: an off-path sender could send it.
      auto m = s.from == s.server ? dns::Decode(std::string_view(s.buf.data(), n))
                                  : base::Result<dns::Message>(base::Error::New("stray"));
      if (m) {
        for (size_t i = 0; i < s.queries.size(); ++i) {
          // Skipping filled slots keeps a repeated datagram from being counted twice. With A and
          // AAAA open, pending goes 2, then 1 on the A reply, stays 1 on a second copy of it, and
          // reaches 0 only with AAAA.
          if (s.replies[i] || !answers(*m, s.queries[i])) continue;
          s.replies[i] = std::move(*m);
          --s.pending;
          break;
        }
      }
      // Also the way on after a stray or unreadable datagram: keep listening until all have
      // answered or the timer fires.
      if (s.pending > 0) return receive(self, s);
      error_code ignored;
      s.udp.close(ignored);
      s.tcpAt = 0;
      askTCP(self, s);
    });
  }

  // Each answer cut short is asked again over TCP, one at a time.
  static void askTCP(const Self& self, NameQuery::state& s) {
    while (s.tcpAt < s.replies.size() && !s.replies[s.tcpAt]->truncated) ++s.tcpAt;
    // Reading each reply above is sound only because pending reached zero, so no slot is empty.
    if (s.tcpAt == s.replies.size()) return judged(self, s);
    error_code ec;
    s.tcp.close(ec);
    const std::string& wire = s.wires[s.tcpAt];
    s.buf.clear();
    // DNS over TCP puts a two-byte length, high byte first, ahead of the message: 300 bytes gives
    // 1 and 44.
    s.buf += static_cast<char>(wire.size() >> 8);
    s.buf += static_cast<char>(wire.size() & 0xff);
    s.buf += wire;
    asio::ip::tcp::endpoint to(s.server.address(), s.server.port());
    s.tcp.async_connect(to, [self, &s, gen = s.gen](error_code ec) {
      if (gen != s.gen) return;
      if (ec) return failed(self, s, "connect", ec);
      asio::async_write(s.tcp, asio::buffer(s.buf), [self, &s, gen](error_code ec, size_t) {
        if (gen != s.gen) return;
        if (ec) return failed(self, s, "send", ec);
        s.buf.resize(2);
        asio::async_read(s.tcp, asio::buffer(s.buf), [self, &s, gen](error_code ec, size_t) {
          if (gen != s.gen) return;
          if (ec) return failed(self, s, "receive", ec);
          // The casts stop a byte above 127 from turning negative; 1 and 44 read back as 256 + 44
          // = 300.
          size_t len = (static_cast<unsigned char>(s.buf[0]) << 8) | static_cast<unsigned char>(s.buf[1]);
          s.buf.resize(len);
          asio::async_read(s.tcp, asio::buffer(s.buf), [self, &s, gen](error_code ec, size_t) {
            if (gen != s.gen) return;
            if (ec) return failed(self, s, "receive", ec);
            auto m = dns::Decode(s.buf);
            if (!m || !answers(*m, s.queries[s.tcpAt])) {
              s.last = base::Fail("lookup {} on {}: the answer does not read", s.name, s.where());
              return next(self, s);
            }
            // Stepping past the slot means an answer that came over TCP is taken as it is, even if
            // marked truncated.
            s.replies[s.tcpAt++] = std::move(*m);
            askTCP(self, s);
          });
        });
      });
    });
  }

  // Passes the replies to the judge in the order of types. A verdict that ends the lookup without
  // an error is success; one that goes on without an error is given a general one, so last is
  // never left empty.
  static void judged(const Self& self, NameQuery::state& s) {
    std::vector<dns::Message> got;
    for (auto& r : s.replies) got.push_back(std::move(*r));
    NameQuery::Verdict v = s.judge(s.where(), got);
    if (v.ends) return end(s, std::move(v.err));
    s.last = v.err ? std::move(v.err) : base::Fail("lookup {} on {}: server misbehaving", s.name, s.where());
    next(self, s);
  }

  static void failed(const Self& self, NameQuery::state& s, const char* step, error_code ec) {
    s.last = base::Fail("lookup {} on {}: {}: {}", s.name, s.where(), step, ec.message());
    next(self, s);
  }

  // done is moved out and cleared before it is called, so it runs at most once, even if it calls
  // Cancel itself.
  static void end(NameQuery::state& s, base::Error err) {
    s.close();
    if (!s.done) return;
    NameQuery::Done done = std::move(s.done);
    s.done = nullptr;
    done(std::move(err));
  }
};

// The query must already be owned by a shared_ptr, or shared_from_this throws. done can run before
// Start returns, for instance when no server is configured.
void NameQuery::Start() { nameSteps::next(shared_from_this(), *s_); }

// Ends the lookup with err, calling done before it returns; after the lookup has ended, done is
// not called again.
void NameQuery::Cancel(base::Error err) {
  s_->close();
  if (!s_->done) return;
  Done done = std::move(s_->done);
  s_->done = nullptr;
  done(std::move(err));
}

// Returns null when the answer needed no query, and done has then already run. Otherwise the query
// is returned so that the caller can cancel it.
std::shared_ptr<NameQuery> LookupAddrs(const Task& t, const dns::ResolverConfig& cfg, std::string name,
                                       AddrsFound done) {
  // "box.internal." and "box.internal" are thus looked up as the same name.
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (std::string ip = dns::CanonicalIP(name); !ip.empty()) {
    done(std::vector<std::string>{ip});
    return nullptr;
  }
  if (auto local = dns::HostsFileAddrs(cfg.hostsPath, name); !local.empty()) {
    done(std::move(local));
    return nullptr;
  }
  // Shared by the judge, which fills it, and the final callback, which hands it over.
  auto found = std::make_shared<std::vector<std::string>>();
  auto judge = [found, name](const std::string& server, const std::vector<dns::Message>& replies) {
    bool missing = false, failed = false;
    for (const auto& r : replies) {
      if (r.rcode == dns::kRcodeNXDomain) {
        missing = true;
      } else if (r.rcode == dns::kRcodeNoError) {
        for (auto& a : dns::AnswerAddresses(r)) {
          if (std::find(found->begin(), found->end(), a) == found->end()) found->push_back(std::move(a));
        }
      } else {
        failed = true;
      }
    }
    // As the agent's stub resolver judges: any address found is the answer,
    // a name the server says does not exist ends the lookup, and a name
    // that exists without addresses has none.
    if (!found->empty()) return NameQuery::Verdict{true, {}};
    if (missing) {
      return NameQuery::Verdict{true, base::Fail("lookup {} on {}: {}", name, server, base::Cause(dns::ErrNoSuchHost))};
    }
    // Success with an empty list: every reply was without error but held no address.
    if (!failed) return NameQuery::Verdict{true, {}};
    // If A fails and AAAA is merely empty, the name may still have addresses, so the next server
    // is asked.
    return NameQuery::Verdict{false, base::Fail("lookup {} on {}: server misbehaving", name, server)};
  };
  auto q = std::make_shared<NameQuery>(t.ex, t.deadline, cfg.servers, name,
                                       std::vector<uint16_t>{dns::kTypeA, dns::kTypeAAAA}, std::move(judge),
                                       [found, done = std::move(done)](base::Error err) {
                                         if (err) return done(std::move(err));
                                         done(std::move(*found));
                                       });
  q->Start();
  return q;
}

}  // namespace acmeserver
