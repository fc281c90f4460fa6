#include "internal/dns/lookup.h"

#include <algorithm>
#include <optional>
#include <random>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "internal/base/text.h"
#include "internal/dns/conn.h"
#include "internal/dns/message.h"
#include "internal/dns/wire.h"
#include "internal/fdbudget/wait.h"
#include "internal/netaddr/netaddr.h"

namespace dns {

namespace {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

constexpr auto kPerServer = std::chrono::seconds(5);
// Larger than any answer a name server sends to a query offering 1232 bytes.
constexpr size_t kMaxUDPAnswer = 4096;

uint16_t queryID() {
  static thread_local std::mt19937 gen{std::random_device{}()};
  return static_cast<uint16_t>(gen());
}

bool answers(const Message& reply, const Message& query) {
  if (!reply.response || reply.id != query.id || reply.questions.size() != 1) return false;
  const auto& q = query.questions.front();
  const auto& r = reply.questions.front();
  return r.type == q.type && r.cls == q.cls && SameName(r.name, q.name);
}

// The system's reason in the program's words ("connection refused").
std::string reason(const error_code& ec) {
  if (ec.category() == boost::system::system_category()) return base::Error::FromErrno(ec.value()).Text();
  return ec.message();
}

// The addresses of the question's type held by an answer for the name or
// for the names its CNAME records lead to, in canonical text.
void addressesOf(const Message& reply, std::vector<std::string>& out) {
  if (reply.questions.size() != 1) return;
  const auto& q = reply.questions.front();
  std::vector<std::string> names{q.name};
  auto known = [&](const std::string& n) {
    return std::any_of(names.begin(), names.end(), [&](const std::string& k) { return SameName(k, n); });
  };
  // Each pass can only add names, and a chain is at most as long as the answer.
  for (size_t pass = 0; pass < reply.answers.size(); ++pass) {
    size_t before = names.size();
    for (const auto& rr : reply.answers) {
      if (rr.type == kTypeCNAME && known(rr.name) && !known(rr.target)) names.push_back(rr.target);
    }
    if (names.size() == before) break;
  }
  for (const auto& rr : reply.answers) {
    if (rr.type != q.type || rr.cls != kClassIN || !known(rr.name)) continue;
    std::optional<asio::ip::address> a;
    if (rr.type == kTypeA && rr.data.size() == 4) {
      asio::ip::address_v4::bytes_type b;
      std::copy(rr.data.begin(), rr.data.end(), b.begin());
      a = asio::ip::address_v4(b);
    } else if (rr.type == kTypeAAAA && rr.data.size() == 16) {
      asio::ip::address_v6::bytes_type b;
      std::copy(rr.data.begin(), rr.data.end(), b.begin());
      a = asio::ip::address_v6(b);
    } else {
      continue;
    }
    std::string addr = CanonicalIP(a->to_string());
    if (std::find(out.begin(), out.end(), addr) == out.end()) out.push_back(addr);
  }
}

// The strings of one TXT record joined, as one value; nothing when the
// record data is malformed.
std::optional<std::string> txtValue(std::string_view data) {
  std::string out;
  while (!data.empty()) {
    size_t n = static_cast<unsigned char>(data[0]);
    if (n + 1 > data.size()) return std::nullopt;
    out.append(data.substr(1, n));
    data.remove_prefix(n + 1);
  }
  return out;
}

void txtValues(const Message& reply, std::vector<std::string>& out) {
  for (const Record& r : reply.answers) {
    if (r.type != kTypeTXT) continue;
    if (auto v = txtValue(r.data)) out.push_back(std::move(*v));
  }
}

}  // namespace

struct Lookup::state {
  state(const Loop& loop, std::vector<std::string> sv, std::string n, std::vector<uint16_t> t, Values v,
        Found dn)
      : deadline(loop.deadline),
        borrowed(loop.placed),
        servers(std::move(sv)),
        name(std::move(n)),
        types(std::move(t)),
        values(std::move(v)),
        done(std::move(dn)),
        udp(loop.ex),
        tcp(loop.ex),
        timer(loop.ex) {}

  Deadline deadline;
  bool borrowed;          // the caller's place covers the socket
  fdbudget::Token place;  // else the lookup's own, while it runs
  std::vector<std::string> servers;
  std::string name;
  std::vector<uint16_t> types;
  Values values;
  Found done;
  asio::ip::udp::socket udp;
  asio::ip::tcp::socket tcp;
  asio::steady_timer timer;
  asio::ip::udp::endpoint server;
  size_t index = 0;
  bool silentInRound = false;
  // Every step's callback carries the generation it was started in; one of
  // an earlier server, or of a lookup that ended, does nothing.
  uint64_t gen = 0;
  std::vector<Message> queries;
  std::vector<std::string> wires;
  std::vector<std::optional<Message>> replies;
  size_t pending = 0;
  size_t tcpAt = 0;  // the reply asked again over TCP
  std::string buf;
  base::Error last;

  std::string where() const {
    return netaddr::JoinHostPort(server.address().to_string(), std::to_string(server.port()));
  }
  void close() {
    ++gen;
    error_code ec;
    timer.cancel();
    udp.close(ec);
    tcp.close(ec);
  }
};

Lookup::Lookup(const Loop& loop, std::vector<std::string> servers, std::string name,
               std::vector<uint16_t> types, Values values, Found done)
    : s_(std::make_unique<state>(loop, std::move(servers), std::move(name), std::move(types),
                                 std::move(values), std::move(done))) {}

Lookup::~Lookup() = default;

namespace {

// The steps of one lookup, on the state it holds; each callback keeps the
// lookup alive.
struct steps {
  using Self = std::shared_ptr<Lookup>;
  using S = Lookup::state;

  static void start(const Self& self, S& s) {
    if (s.servers.empty()) return end(s, base::Fail("lookup {}: no name server to ask", s.name));
    if (std::chrono::steady_clock::now() >= s.deadline) {
      return end(s,
                 base::Fail("lookup {} on {}: {}", s.name, s.servers.front(), base::Cause(conn::ErrTimeout)));
    }
    if (s.borrowed) return next(self, s);
    // The socket's place in the descriptor budget, waited for within the
    // deadline.
    fdbudget::AwaitPlace(s.timer, fdbudget::PlaceWait(fdbudget::Process(), fdbudget::Use::kFetch, s.deadline),
                         [self, &s, gen = s.gen](base::Result<fdbudget::Token> place) {
                           if (gen != s.gen) return;
                           if (!place)
                             return end(s, base::Fail("lookup {}: {}", s.name, base::Cause(place.error())));
                           s.place = std::move(*place);
                           next(self, s);
                         });
  }

  static void next(const Self& self, S& s) {
    s.close();
    const bool timeLeft = std::chrono::steady_clock::now() < s.deadline;
    // A round in which some server gave no answer at all is asked again
    // while time is left, as a datagram may have been lost; one in which
    // every server answered, and none to the point, ends the lookup.
    if (s.index >= s.servers.size() && s.silentInRound && timeLeft) {
      s.index = 0;
      s.silentInRound = false;
    }
    if (s.index >= s.servers.size() || !timeLeft) {
      if (s.last) return end(s, s.last);
      const std::string& at = s.servers[std::min(s.index, s.servers.size() - 1)];
      return end(s, base::Fail("lookup {} on {}: {}", s.name, at, base::Cause(conn::ErrTimeout)));
    }
    const std::string& server = s.servers[s.index++];
    std::string host = server, port = "53";
    if (auto hp = netaddr::SplitHostPort(server)) {
      host = hp->host;
      port = hp->port;
    }
    error_code ec;
    auto addr = asio::ip::make_address(host, ec);
    auto number = netaddr::ParsePort(port);
    if (ec || !number) {
      s.last = base::Fail("lookup {}: name server {} is not an address", s.name, base::Quote(server));
      return next(self, s);
    }
    s.server = {addr, *number};
    s.queries.clear();
    s.wires.clear();
    for (uint16_t type : s.types) {
      Message q = NewQuery(queryID(), s.name, type);
      while (std::any_of(s.queries.begin(), s.queries.end(), [&](const Message& o) { return o.id == q.id; }))
        q.id = queryID();
      auto wire = Encode(q);
      if (!wire) return end(s, base::Fail("lookup {}: {}", s.name, base::Cause(wire.error())));
      s.queries.push_back(std::move(q));
      s.wires.push_back(std::move(*wire));
    }
    s.replies.assign(s.queries.size(), std::nullopt);
    s.pending = s.queries.size();
    s.timer.expires_at(std::min(s.deadline, std::chrono::steady_clock::now() + kPerServer));
    s.timer.async_wait([self, &s, gen = s.gen](error_code ec) {
      if (ec || gen != s.gen) return;
      s.last = base::Fail("lookup {} on {}: {}", s.name, s.where(), base::Cause(conn::ErrTimeout));
      s.silentInRound = true;
      next(self, s);
    });
    // Connected, so that only the server's own datagrams are heard and its
    // refusal (nothing listening) ends its turn at once.
    s.udp.open(s.server.protocol(), ec);
    if (!ec) s.udp.connect(s.server, ec);
    if (ec) return failed(self, s, "dial", ec);
    send(self, s, 0);
  }

  static void send(const Self& self, S& s, size_t i) {
    if (i == s.wires.size()) return receive(self, s);
    s.udp.async_send(asio::buffer(s.wires[i]), [self, &s, i, gen = s.gen](error_code ec, size_t) {
      if (gen != s.gen) return;
      if (ec) return failed(self, s, "send", ec);
      send(self, s, i + 1);
    });
  }

  static void receive(const Self& self, S& s) {
    s.buf.resize(kMaxUDPAnswer);
    s.udp.async_receive(asio::buffer(s.buf), [self, &s, gen = s.gen](error_code ec, size_t n) {
      if (gen != s.gen) return;
      if (ec) return failed(self, s, "receive", ec);
      // An answer to another question, or garbage, is dropped, as a stub
      // resolver must: an off-path sender could send it.
      if (auto m = Decode(std::string_view(s.buf.data(), n))) {
        for (size_t i = 0; i < s.queries.size(); ++i) {
          if (s.replies[i] || !answers(*m, s.queries[i])) continue;
          s.replies[i] = std::move(*m);
          --s.pending;
          break;
        }
      }
      if (s.pending > 0) return receive(self, s);
      error_code ignored;
      s.udp.close(ignored);
      s.tcpAt = 0;
      askTCP(self, s);
    });
  }

  // Each answer cut short is asked again over TCP, one at a time.
  static void askTCP(const Self& self, S& s) {
    while (s.tcpAt < s.replies.size() && !s.replies[s.tcpAt]->truncated) ++s.tcpAt;
    if (s.tcpAt == s.replies.size()) return judged(self, s);
    error_code ec;
    s.tcp.close(ec);
    auto framed = wire::frame(s.wires[s.tcpAt]);
    if (!framed) return end(s, base::Fail("lookup {}: {}", s.name, base::Cause(framed.error())));
    s.buf = std::move(*framed);
    asio::ip::tcp::endpoint to(s.server.address(), s.server.port());
    s.tcp.async_connect(to, [self, &s, gen = s.gen](error_code ec) {
      if (gen != s.gen) return;
      if (ec) return failed(self, s, "connect", ec);
      asio::async_write(s.tcp, asio::buffer(s.buf), [self, &s, gen](error_code ec, size_t) {
        if (gen != s.gen) return;
        if (ec) return failed(self, s, "send", ec);
        s.buf.resize(wire::kFrameHead);
        asio::async_read(s.tcp, asio::buffer(s.buf), [self, &s, gen](error_code ec, size_t) {
          if (gen != s.gen) return;
          if (ec) return failed(self, s, "receive", ec);
          s.buf.resize(wire::frameLength(s.buf));
          asio::async_read(s.tcp, asio::buffer(s.buf), [self, &s, gen](error_code ec, size_t) {
            if (gen != s.gen) return;
            if (ec) return failed(self, s, "receive", ec);
            auto m = Decode(s.buf);
            if (!m || !answers(*m, s.queries[s.tcpAt])) {
              s.last = base::Fail("lookup {} on {}: the answer does not read", s.name, s.where());
              return next(self, s);
            }
            s.replies[s.tcpAt++] = std::move(*m);
            askTCP(self, s);
          });
        });
      });
    });
  }

  // One server's replies: any value found is the answer; else a name the
  // server says does not exist ends the lookup, and a name that exists
  // without values has none; a server that answered another error code is
  // passed for the next.
  static void judged(const Self& self, S& s) {
    std::vector<std::string> found;
    bool missing = false;
    std::optional<uint16_t> refused;
    for (const auto& r : s.replies) {
      if (r->rcode == kRcodeNXDomain) {
        missing = true;
      } else if (r->rcode == kRcodeNoError) {
        s.values(*r, found);
      } else if (!refused) {
        refused = r->rcode;
      }
    }
    if (!found.empty() || (!missing && !refused)) return end(s, {}, std::move(found));
    if (missing) {
      return end(s, base::Fail("lookup {} on {}: {}", s.name, s.where(), base::Cause(ErrNoSuchHost)));
    }
    s.last = base::Fail("lookup {} on {}: the server answered with code {}", s.name, s.where(), *refused);
    next(self, s);
  }

  static void failed(const Self& self, S& s, const char* step, const error_code& ec) {
    s.last = base::Fail("lookup {} on {}: {}: {}", s.name, s.where(), step, reason(ec));
    next(self, s);
  }

  static void end(S& s, base::Error err, std::vector<std::string> found = {}) {
    s.close();
    s.place.Release();
    if (!s.done) return;
    Lookup::Found done = std::move(s.done);
    s.done = nullptr;
    if (err) return done(std::move(err));
    done(std::move(found));
  }
};

}  // namespace

void Lookup::Start() { steps::start(shared_from_this(), *s_); }

void Lookup::Cancel(base::Error err) { steps::end(*s_, std::move(err)); }

std::shared_ptr<Lookup> LookupAddrs(const Loop& loop, const ResolverConfig& cfg, std::string name,
                                    Lookup::Found done) {
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty()) {
    done(base::Fail("lookup : {}", base::Cause(ErrNoSuchHost)));
    return nullptr;
  }
  if (std::string ip = CanonicalIP(name); !ip.empty()) {
    done(std::vector<std::string>{ip});
    return nullptr;
  }
  if (auto local = HostsFileAddrs(cfg.hostsPath, name); !local.empty()) {
    done(std::move(local));
    return nullptr;
  }
  auto l = std::make_shared<Lookup>(loop, cfg.servers, std::move(name),
                                    std::vector<uint16_t>{kTypeA, kTypeAAAA}, addressesOf, std::move(done));
  l->Start();
  return l;
}

std::shared_ptr<Lookup> LookupTXT(const Loop& loop, std::vector<std::string> servers, std::string name,
                                  Lookup::Found done) {
  auto l = std::make_shared<Lookup>(loop, std::move(servers), std::move(name),
                                    std::vector<uint16_t>{kTypeTXT}, txtValues, std::move(done));
  l->Start();
  return l;
}

}  // namespace dns
