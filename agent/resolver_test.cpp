/*
 * Checks host lookup, name server parsing, FQDN guessing and the DNS message codec against a fake
 * server on a loopback port. A lookup test builds a FakeDNS, puts its addr() in a ResolverConfig
 * and calls LookupHost with a deadline; the server thread decodes the query, builds the reply from
 * its tables and sends it back. The FQDN tests route LookupName to such a server and call
 * ResetHooks before their checks. The fake server itself relies on dns::Decode and dns::Encode, so
 * the message tests at the end hold Decode to bytes written by hand.
 */
#include "agent/resolver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>

#include "agent/dnsmsg.h"
#include "agent/fqdn.h"
#include "agent/hooks.h"
#include "internal/fsutil/fd.h"
#include "testsupport/tempdir.h"

namespace agent {
namespace {

using std::chrono::steady_clock;

// Turns a dotted name into length-prefixed labels closed by a zero byte: "box.test" becomes 03 box
// 04 test 00. A final dot changes nothing, since the loop stops once the rest is empty. Label
// lengths are not checked, so callers keep them to 63 bytes.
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

// Gives 4 bytes for IPv4 text and 16 for IPv6, in network order as record data needs. Text that is
// neither fails the test through EXPECT, because ASSERT cannot be used in a function that returns
// a value.
std::string addrBytes(const std::string& text) {
  unsigned char buf[16];
  if (inet_pton(AF_INET, text.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 4);
  EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), buf), 1) << text;
  return std::string(reinterpret_cast<char*>(buf), 16);
}

// A name server on 127.0.0.1 for the test's life: A and AAAA records from a
// table, CNAMEs, NXDOMAIN for every other name. Over UDP "big.test" is
// answered cut short, so only TCP gives its address.
class FakeDNS {
 public:
  // kServFail applies to both transports, kSilent to UDP alone: serveUDP counts the query and
  // drops it.
  enum class Mode { kAnswer, kSilent, kServFail };

  explicit FakeDNS(Mode mode = Mode::kAnswer) : mode_(mode) {
    // UDP and TCP must share one port, as addr() names only one and a client repeats a truncated
    // query over TCP there. The kernel picks a free UDP port, which another process may hold for
    // TCP, so the pair is tried up to 20 times.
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
    // Started last, since serve() uses the sockets and the stop pipe at once.
    thread_ = std::thread([this] { serve(); });
  }

  ~FakeDNS() {
    (void)!::write(stopWrite_.get(), "x", 1);
    // The byte in the pipe wakes the poll, which has no timeout. The join must come before the
    // members go: the thread uses them, and destroying a joinable std::thread ends the process.
    thread_.join();
  }

  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // Counts UDP datagrams, including those left unanswered; queries over TCP are not in it.
  int queries() const { return queries_.load(); }

  // The server thread reads these tables without a lock, so a test finishes changing them before
  // it sends its first query. Keys are lower case, because answer() folds the asked name before
  // looking it up.
  std::map<std::string, std::vector<std::string>> a = {
      {"box.test", {"192.0.2.7"}}, {"two.test", {"192.0.2.1", "192.0.2.2"}}, {"big.test", {"192.0.2.99"}}};
  std::map<std::string, std::vector<std::string>> aaaa = {{"box.test", {"2001:db8::7"}}};
  std::map<std::string, std::string> cname = {{"alias.test", "box.test"}};
  std::vector<std::string> empty = {"noaddr.test"};

 private:
  // Needs a query with a question in it; both callers accept exactly one. A CNAME is followed for
  // one step: an A query for alias.test yields the CNAME record, then box.test with 192.0.2.7.
  dns::Message answer(const dns::Message& q, bool overTCP) {
    dns::Message r;
    r.id = q.id;
    r.response = true;
    r.recursionDesired = q.recursionDesired;
    r.questions = q.questions;
    if (mode_ == Mode::kServFail) {
      r.rcode = dns::kRcodeServFail;
      return r;
    }
    std::string name = q.questions.front().name;
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    uint16_t type = q.questions.front().type;
    if (auto c = cname.find(name); c != cname.end()) {
      dns::Record rr{name, dns::kTypeCNAME, dns::kClassIN, 60, wireName(c->second), ""};
      r.answers.push_back(rr);
      name = c->second;
    }
    const auto& table = type == dns::kTypeA ? a : aaaa;
    // A name known under either type exists. An AAAA query for two.test thus gets an empty answer
    // without an error; NXDOMAIN would deny the name altogether and contradict its A records.
    bool known = a.count(name) || aaaa.count(name) || std::find(empty.begin(), empty.end(), name) != empty.end();
    if (!known) {
      r.rcode = dns::kRcodeNXDomain;
      return r;
    }
    if (name == "big.test" && !overTCP) {
      r.truncated = true;
      return r;
    }
    if (auto it = table.find(name); it != table.end()) {
      for (const auto& addr : it->second) r.answers.push_back({name, type, dns::kClassIN, 60, addrBytes(addr), ""});
    }
    return r;
  }

  void serve() {
    for (;;) {
      pollfd fds[3] = {{stopRead_.get(), POLLIN, 0}, {udp_.get(), POLLIN, 0}, {tcp_.get(), POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0) continue;
      // Looked at first, so that a stop wins over queries still waiting.
      if (fds[0].revents) return;
      if (fds[1].revents) serveUDP();
      if (fds[2].revents) serveTCP();
    }
  }

  void serveUDP() {
    char buf[2048];
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(udp_.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) return;
    ++queries_;
    if (mode_ == Mode::kSilent) return;
    auto q = dns::Decode(std::string_view(buf, static_cast<size_t>(n)));
    if (!q || q->questions.size() != 1) return;
    auto wire = dns::Encode(answer(*q, false));
    ASSERT_TRUE(wire.ok());
    ::sendto(udp_.get(), wire->data(), wire->size(), 0, reinterpret_cast<sockaddr*>(&from), len);
  }

  void serveTCP() {
    fsutil::Fd conn(::accept4(tcp_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) return;
    std::string in;
    char buf[2048];
    // A TCP message follows a two-byte length, high byte first, and may arrive in pieces. With 00
    // 1d in front the loop reads on until 31 bytes are there. The uint8_t casts keep bytes from
    // 0x80 up from turning negative.
    while (in.size() < 2 || in.size() < 2 + static_cast<size_t>((uint8_t(in[0]) << 8) | uint8_t(in[1]))) {
      ssize_t n = ::read(conn.get(), buf, sizeof buf);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
    }
    auto q = dns::Decode(std::string_view(in).substr(2));
    if (!q || q->questions.size() != 1) return;
    auto wire = dns::Encode(answer(*q, true));
    ASSERT_TRUE(wire.ok());
    std::string out;
    // The same length prefix for the reply: 300 bytes give 01 2c.
    out += static_cast<char>(wire->size() >> 8);
    out += static_cast<char>(wire->size() & 0xff);
    out += *wire;
    (void)!::write(conn.get(), out.data(), out.size());
  }

  Mode mode_;
  fsutil::Fd udp_, tcp_, stopRead_, stopWrite_;
  uint16_t port_ = 0;
  std::atomic<int> queries_{0};
  std::thread thread_;
};

Deadline soon() { return steady_clock::now() + std::chrono::seconds(5); }

struct LookupCase {
  // Becomes part of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  std::string name;
  std::string query;
  std::vector<std::string> want;  // empty with notFound false: exists without addresses
  bool notFound = false;
};

class LookupTest : public testing::TestWithParam<LookupCase> {};

TEST_P(LookupTest, AgainstFakeServer) {
  const auto& c = GetParam();
  FakeDNS server;
  auto got = LookupHost(ResolverConfig{{server.addr()}, ""}, c.query, soon());
  if (c.notFound) {
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().Is(ErrNoSuchHost)) << got.error().Text();
    return;
  }
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, c.want);
}

INSTANTIATE_TEST_SUITE_P(Table, LookupTest,
                         testing::Values(LookupCase{"a_and_aaaa", "box.test", {"192.0.2.7", "2001:db8::7"}},
                                         LookupCase{"final_dot_and_case", "BOX.Test.", {"192.0.2.7", "2001:db8::7"}},
                                         LookupCase{"several_a", "two.test", {"192.0.2.1", "192.0.2.2"}},
                                         LookupCase{"through_cname", "alias.test", {"192.0.2.7", "2001:db8::7"}},
                                         LookupCase{"truncated_retried_over_tcp", "big.test", {"192.0.2.99"}},
                                         LookupCase{"exists_without_addresses", "noaddr.test", {}},
                                         LookupCase{"nxdomain", "nope.test", {}, true},
                                         LookupCase{"address_literal", "::FFFF:192.0.2.5", {"192.0.2.5"}}),
                         [](const auto& info) { return info.param.name; });

TEST(LookupHost, HostsFileAnswersBeforeAnyServer) {
  testsupport::TempDir dir;
  // The first line differs in case from the query, carries an alias and ends in a comment, and
  // must still match. Both matching addresses are wanted in file order.
  dir.Write("hosts", "# local names\n10.9.8.7  Files.test files # the box\n::1 files.test\n192.0.2.1 other.test\n");
  FakeDNS server;
  auto got = LookupHost(ResolverConfig{{server.addr()}, dir.Sub("hosts")}, "files.test.", soon());
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, (std::vector<std::string>{"10.9.8.7", "::1"}));
  EXPECT_EQ(server.queries(), 0);
}

TEST(LookupHost, FailingServerFallsThroughToTheNext) {
  FakeDNS failing(FakeDNS::Mode::kServFail);
  FakeDNS good;
  auto got = LookupHost(ResolverConfig{{failing.addr(), good.addr()}, ""}, "box.test", soon());
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->front(), "192.0.2.7");

  // SERVFAIL does not say whether the name exists, so with no other server left the error must not
  // be ErrNoSuchHost.
  auto onlyFailing = LookupHost(ResolverConfig{{failing.addr()}, ""}, "box.test", soon());
  ASSERT_FALSE(onlyFailing.ok());
  EXPECT_FALSE(onlyFailing.error().Is(ErrNoSuchHost));
}

TEST(LookupHost, SilentServerEndsAtTheDeadlineAsAnError) {
  FakeDNS silent(FakeDNS::Mode::kSilent);
  auto got =
      LookupHost(ResolverConfig{{silent.addr()}, ""}, "box.test", steady_clock::now() + std::chrono::milliseconds(200));
  ASSERT_FALSE(got.ok());
  EXPECT_FALSE(got.error().Is(ErrNoSuchHost)) << got.error().Text();
  EXPECT_NE(got.error().Text().find("i/o timeout"), std::string::npos) << got.error().Text();
}

TEST(GuessFQDNWithStubResolver, SharedDeadlineAgainstSilentServer) {
  FakeDNS silent(FakeDNS::Mode::kSilent);
  testsupport::TempDir dir;
  dir.Write("resolv.conf", "search one.test two.test three.test\n");
  ResolvConfPath = dir.Sub("resolv.conf");
  std::string server = silent.addr();
  // Hands on the deadline GuessFQDN gives. A fresh one from soon() would let each candidate wait
  // five seconds, and the shared budget would go untested.
  LookupName = [server](std::string_view name, Deadline deadline) {
    return LookupHost(ResolverConfig{{server}, ""}, name, deadline);
  };
  FQDNGuess g = GuessFQDN("box");
  ResetHooks();
  // Nothing was verified, so the guess is the first search domain at confidence 1.
  EXPECT_EQ(g.name, "box.one.test");
  EXPECT_EQ(g.confidence, 1);
  // Only the first candidate reached the server (two queries: A and AAAA);
  // the budget was gone for the others.
  EXPECT_EQ(silent.queries(), 2);
}

TEST(GuessFQDNWithStubResolver, VerifiedThroughTheServer) {
  FakeDNS server;
  // box.one.test stays unknown and gets NXDOMAIN, so the guess must move on to the second domain,
  // whose address raises the confidence to 2.
  server.a["box.two.test"] = {"127.0.0.1"};
  testsupport::TempDir dir;
  dir.Write("resolv.conf", "search one.test two.test\n");
  ResolvConfPath = dir.Sub("resolv.conf");
  std::string addr = server.addr();
  LookupName = [addr](std::string_view name, Deadline deadline) {
    return LookupHost(ResolverConfig{{addr}, ""}, name, deadline);
  };
  FQDNGuess g = GuessFQDN("box");
  ResetHooks();
  EXPECT_EQ(g.name, "box.two.test");
  EXPECT_EQ(g.confidence, 2);
}

TEST(NameServers, FromResolvConf) {
  EXPECT_EQ(NameServers("# none\nnameserver 192.0.2.53\nsearch x\nnameserver  2001:db8::53 ; v6\n"),
            (std::vector<std::string>{"192.0.2.53", "2001:db8::53"}));
  // Without a nameserver line the loopback addresses of both families are expected.
  EXPECT_EQ(NameServers("search x\n"), (std::vector<std::string>{"127.0.0.1", "::1"}));
}

TEST(DNSMessage, RoundTripAndCompression) {
  dns::Message q = dns::NewQuery(0x1234, "box.test.", dns::kTypeAAAA);
  auto wire = dns::Encode(q);
  ASSERT_TRUE(wire.ok());
  auto back = dns::Decode(*wire);
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(back->id, 0x1234);
  EXPECT_TRUE(back->recursionDesired);
  ASSERT_EQ(back->questions.size(), 1u);
  EXPECT_EQ(back->questions[0].name, "box.test");
  EXPECT_EQ(back->questions[0].type, dns::kTypeAAAA);
  ASSERT_EQ(back->additionals.size(), 1u);
  EXPECT_EQ(back->additionals[0].type, dns::kTypeOPT);
  // EDNS carries the sender's UDP payload size in the OPT record's class field.
  EXPECT_EQ(back->additionals[0].cls, dns::kEDNSPayload);

  // An answer whose record names point back at the question (0xc00c) and
  // whose CNAME target is compressed too.
  std::string m("\x12\x34\x81\x80\x00\x01\x00\x02\x00\x00\x00\x00", 12);
  // Offsets count from the message start. The header takes 12 bytes, so alias.test begins at 0x0c
  // and its "test" label at 0x12. The question ends at 28 and the first record's fixed part takes
  // 12 more, which puts the CNAME target at 40, the 0x28 that the second record's name points to.
  m += wireName("alias.test") + std::string("\x00\x01\x00\x01", 4);
  // The literal is split after 03 because "b" is a hex digit and would be drawn into the escape.
  m += std::string("\xc0\x0c\x00\x05\x00\x01\x00\x00\x00\x3c\x00\x06", 12) + std::string(
                                                                                 "\x03"
                                                                                 "box\xc0\x12",
                                                                                 6);
  m += std::string("\xc0\x28\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04\xc0\x00\x02\x07", 16);
  auto reply = dns::Decode(m);
  ASSERT_TRUE(reply.ok()) << reply.error().Text();
  ASSERT_EQ(reply->answers.size(), 2u);
  EXPECT_EQ(reply->answers[0].name, "alias.test");
  EXPECT_EQ(reply->answers[0].target, "box.test");
  EXPECT_EQ(reply->answers[1].name, "box.test");
  EXPECT_EQ(reply->answers[1].data, std::string("\xc0\x00\x02\x07", 4));
}

TEST(DNSMessage, RefusesMalformed) {
  // Announces one question, so each body below must supply one. The explicit length keeps the zero
  // bytes in the string.
  std::string header("\x00\x01\x81\x80\x00\x01\x00\x00\x00\x00\x00\x00", 12);
  EXPECT_FALSE(dns::Decode(header.substr(0, 11)).ok());
  EXPECT_FALSE(dns::Decode(header + std::string("\x03"
                                                "box",
                                                4))
                   .ok());                                                              // name cut short
  EXPECT_FALSE(dns::Decode(header + std::string("\xc0\x0c\x00\x01\x00\x01", 6)).ok());  // points at itself
  // An empty label would be written as a zero length byte, which ends a name.
  EXPECT_FALSE(dns::Encode(dns::NewQuery(1, "a..test", dns::kTypeA)).ok());
  // One byte over the limit of 63: the top two bits of a length byte are reserved, both set
  // marking a pointer.
  EXPECT_FALSE(dns::Encode(dns::NewQuery(1, std::string(64, 'x') + ".test", dns::kTypeA)).ok());
}

}  // namespace
}  // namespace agent
