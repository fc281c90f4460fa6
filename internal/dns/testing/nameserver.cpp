/*
 * A small DNS server for tests, listening on loopback over UDP and TCP and served by one
 * background thread. Each request is decoded, noted by heard, answered from the in-memory tables
 * by answer and encoded again. The test's thread and the server's share the tables and the list of
 * asked names, so the methods here that use them take mu_. A pipe wakes the server thread when the
 * object is destroyed.
 */
#include "internal/dns/testing/nameserver.h"

#include <algorithm>
#include <cctype>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "internal/dns/wire.h"

namespace dns::dnstest {

// Each label follows its length byte, and a zero byte ends the name: "box.test" becomes 3 "box" 4
// "test" 0, 10 bytes. A final dot adds no label.
std::string wireName(std::string_view name) {
  std::string out;
  while (!name.empty()) {
    size_t dot = name.find('.');
    std::string_view label = name.substr(0, dot);
    out += static_cast<char>(label.size());
    out += label;
    name = dot == std::string_view::npos ? "" : name.substr(dot + 1);
  }
  return out + '\0';
}

std::string addrBytes(const std::string& text) {
  unsigned char buf[16];
  if (inet_pton(AF_INET, text.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 4);
  EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), buf), 1) << text;
  return std::string(reinterpret_cast<char*>(buf), 16);
}

// A client told to retry over TCP uses the same port, so both sockets must share one. The kernel
// picks the UDP port, getsockname puts it into sa, and the TCP bind reuses sa; if that port is
// taken for TCP, the next attempt starts with a new UDP socket. The thread starts last because
// serve uses both sockets and the pipe.
FakeDNS::FakeDNS(Mode mode) : mode_(mode) {
  for (int attempt = 0; attempt < 20 && !tcp_; ++attempt) {
    udp_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(udp_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    ::getsockname(udp_.get(), reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    fsutil::Fd tcp(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::bind(tcp.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(tcp.get(), 4) == 0) {
      tcp_ = std::move(tcp);
    }
  }
  EXPECT_TRUE(tcp_);
  int p[2];
  EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
  stopRead_.reset(p[0]);
  stopWrite_.reset(p[1]);
  thread_ = std::thread([this] { serve(); });
}

// The thread waits in poll without a timeout, so the byte is what wakes it; the join must end
// before the sockets and tables are destroyed.
FakeDNS::~FakeDNS() {
  (void)!::write(stopWrite_.get(), "x", 1);
  thread_.join();
}

// Give the name in lower case: answer lowers the asked name before it looks in the table.
void FakeDNS::AddA(const std::string& name, std::vector<std::string> addrs) {
  std::lock_guard lock(mu_);
  a[name] = std::move(addrs);
}

void FakeDNS::Silence(const std::string& name) {
  std::lock_guard lock(mu_);
  silenced_.insert(name);
}

std::vector<std::string> FakeDNS::Asked() const {
  std::lock_guard lock(mu_);
  return asked_;
}

// Names asked before the call count too, as done is tried before any waiting. It runs with mu_
// held, so it should use the list it is given and not call Asked.
bool FakeDNS::AwaitAsked(const std::function<bool(const std::vector<std::string>& asked)>& done,
                         std::chrono::milliseconds within) const {
  std::unique_lock lock(mu_);
  return askedCv_.wait_for(lock, within, [&] { return done(asked_); });
}

// Whether q is answered at all: the name is noted as asked, and a silenced
// one is not.
bool FakeDNS::heard(const Message& q) {
  // Callers have checked that there is exactly one question; front() on an empty list would be
  // undefined.
  std::string name = q.questions.front().name;
  for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  std::lock_guard lock(mu_);
  asked_.push_back(name);
  askedCv_.notify_all();
  return silenced_.count(name) == 0;
}

Message FakeDNS::answer(const Message& q, bool overTCP) {
  std::lock_guard lock(mu_);
  Message r;
  r.id = q.id;
  r.response = true;
  r.recursionDesired = q.recursionDesired;
  r.questions = q.questions;
  if (mode_ == Mode::kServFail) {
    r.rcode = kRcodeServFail;
    return r;
  }
  std::string name = q.questions.front().name;
  for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  uint16_t type = q.questions.front().type;
  // The alias record and the target's own records go into one reply, as the rest of the function
  // works on the target's name. Only one alias is followed.
  if (auto c = cname.find(name); c != cname.end()) {
    Record rr{name, kTypeCNAME, kClassIN, 60, wireName(c->second), ""};
    r.answers.push_back(rr);
    name = c->second;
  }
  const auto& table = type == kTypeA ? a : aaaa;
  // A name found under any type exists: asked for A when it has only AAAA records, it gets NOERROR
  // with no answers, not NXDOMAIN.
  bool known = a.count(name) || aaaa.count(name) || txt.count(name) ||
               std::find(empty.begin(), empty.end(), name) != empty.end();
  if (!known) {
    r.rcode = kRcodeNXDomain;
    return r;
  }
  if (name == "big.test" && !overTCP) {
    r.truncated = true;
    return r;
  }
  if (type == kTypeTXT) {
    if (auto it = txt.find(name); it != txt.end()) {
      for (const auto& strings : it->second) {
        std::string data;
        // Each string gets its own length byte within one record: "ab" and "c" become 2 "ab" 1
        // "c".
        for (const auto& str : strings) data += static_cast<char>(str.size()) + str;
        r.answers.push_back({name, type, kClassIN, 60, data, ""});
      }
    }
    return r;
  }
  if (auto it = table.find(name); it != table.end()) {
    for (const auto& addr : it->second) r.answers.push_back({name, type, kClassIN, 60, addrBytes(addr), ""});
  }
  return r;
}

void FakeDNS::serve() {
  for (;;) {
    pollfd fds[3] = {{stopRead_.get(), POLLIN, 0}, {udp_.get(), POLLIN, 0}, {tcp_.get(), POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) continue;
    if (fds[0].revents) return;
    if (fds[1].revents) serveUDP();
    if (fds[2].revents) serveTCP();
  }
}

void FakeDNS::serveUDP() {
  char buf[2048];
  sockaddr_storage from{};
  socklen_t len = sizeof from;
  ssize_t n = ::recvfrom(udp_.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
  if (n <= 0) return;
  // Counted before anything is decoded, so datagrams that get no reply count as well; requests
  // over TCP are not counted.
  ++queries_;
  if (mode_ == Mode::kSilent) return;
  auto q = Decode(std::string_view(buf, static_cast<size_t>(n)));
  if (!q || q->questions.size() != 1 || !heard(*q)) return;
  auto wire = Encode(answer(*q, false));
  ASSERT_TRUE(wire.ok());
  ::sendto(udp_.get(), wire->data(), wire->size(), 0, reinterpret_cast<sockaddr*>(&from), len);
}

void FakeDNS::serveTCP() {
  fsutil::Fd conn(::accept4(tcp_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!conn) return;
  std::string in;
  char buf[2048];
  // TCP may deliver the request in pieces. The first test keeps frameLength from being asked
  // before the whole frame head has arrived.
  while (in.size() < wire::kFrameHead || in.size() < wire::kFrameHead + wire::frameLength(in)) {
    ssize_t n = ::read(conn.get(), buf, sizeof buf);
    if (n <= 0) return;
    in.append(buf, static_cast<size_t>(n));
  }
  auto q = Decode(std::string_view(in).substr(wire::kFrameHead));
  if (!q || q->questions.size() != 1 || !heard(*q)) return;
  auto encoded = Encode(answer(*q, true));
  ASSERT_TRUE(encoded.ok());
  auto out = wire::frame(*encoded);
  ASSERT_TRUE(out.ok());
  (void)!::write(conn.get(), out->data(), out->size());
}

}  // namespace dns::dnstest
