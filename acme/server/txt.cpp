// The dns-01 lookup: the TXT records of one name, asked of the name servers
// the system's resolv.conf names, over UDP and over TCP when the answer is
// cut short, as a chain of steps on the task loop like the http-01 fetch.
#include "acme/server/txt.h"

#include <random>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "acme/server/server.h"
#include "internal/base/text.h"
#include "internal/dns/message.h"
#include "internal/dns/resolver.h"
#include "internal/fsutil/files.h"
#include "internal/netaddr/netaddr.h"

namespace acmeserver {

namespace {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

constexpr auto kPerServer = std::chrono::seconds(5);
constexpr size_t kMaxUDPAnswer = 4096;
constexpr const char* kResolvConf = "/etc/resolv.conf";

uint16_t queryID() {
  static thread_local std::mt19937 gen{std::random_device{}()};
  return static_cast<uint16_t>(gen());
}

// The strings of one TXT record joined, as one value; nullopt when the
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

class txtQuery : public std::enable_shared_from_this<txtQuery> {
 public:
  txtQuery(const Task& t, std::vector<std::string> servers, std::string name, TXTFound done)
      : ex_(t.ex),
        deadline_(t.deadline),
        servers_(std::move(servers)),
        name_(std::move(name)),
        done_(std::move(done)),
        udp_(t.ex),
        tcp_(t.ex),
        timer_(t.ex) {}

  void Start() {
    id_ = queryID();
    auto wire = dns::Encode(dns::NewQuery(id_, name_, dns::kTypeTXT));
    if (!wire) return end(base::Fail("lookup {}: {}", name_, base::Cause(wire.error())));
    query_ = std::move(*wire);
    next();
  }

 private:
  // Asks the next name server, or ends with the last failure.
  void next() {
    close();
    if (index_ >= servers_.size()) {
      return end(last_ ? last_ : base::Fail("lookup {}: no name server answered", name_));
    }
    const std::string& server = servers_[index_++];
    std::string host = server, port = "53";
    if (auto hp = netaddr::SplitHostPort(server)) {
      host = hp->host;
      port = hp->port;
    }
    error_code ec;
    auto addr = asio::ip::make_address(host, ec);
    if (ec || port.empty() || port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5) {
      last_ = base::Fail("lookup {}: name server {} is not an address", name_, base::Quote(server));
      return next();
    }
    server_ = {addr, static_cast<unsigned short>(std::stoi(port))};
    auto at = std::min(deadline_, std::chrono::steady_clock::now() + kPerServer);
    timer_.expires_at(at);
    timer_.async_wait([self = shared_from_this(), gen = gen_](error_code ec) {
      if (ec || gen != self->gen_) return;
      self->last_ = base::Fail("lookup {} on {}: no answer in time", self->name_, self->where());
      self->next();
    });
    udp_.open(server_.address().is_v4() ? asio::ip::udp::v4() : asio::ip::udp::v6(), ec);
    if (ec) return failed("socket", ec);
    udp_.async_send_to(asio::buffer(query_), asio::ip::udp::endpoint(server_.address(), server_.port()),
                       [self = shared_from_this(), gen = gen_](error_code ec, size_t) {
                         if (gen != self->gen_) return;
                         if (ec) return self->failed("send", ec);
                         self->receiveUDP();
                       });
  }

  void receiveUDP() {
    answer_.resize(kMaxUDPAnswer);
    udp_.async_receive_from(asio::buffer(answer_), from_,
                            [self = shared_from_this(), gen = gen_](error_code ec, size_t n) {
                              if (gen != self->gen_) return;
                              if (ec) return self->failed("receive", ec);
                              // An answer from anyone but the server asked, or to another question,
                              // is ignored, as a stub resolver must.
                              if (self->from_.address() != self->server_.address() ||
                                  self->from_.port() != self->server_.port()) {
                                return self->receiveUDP();
                              }
                              auto m = dns::Decode(std::string_view(self->answer_.data(), n));
                              if (!m || !self->ours(*m)) return self->receiveUDP();
                              if (m->truncated) return self->askTCP();
                              self->answered(*m);
                            });
  }

  void askTCP() {
    error_code ec;
    udp_.close(ec);
    std::string framed;
    framed += static_cast<char>(query_.size() >> 8);
    framed += static_cast<char>(query_.size() & 0xff);
    framed += query_;
    query_ = std::move(framed);
    tcpFramed_ = true;
    tcp_.async_connect(server_, [self = shared_from_this(), gen = gen_](error_code ec) {
      if (gen != self->gen_) return;
      if (ec) return self->failed("connect", ec);
      asio::async_write(self->tcp_, asio::buffer(self->query_), [self, gen](error_code ec, size_t) {
        if (gen != self->gen_) return;
        if (ec) return self->failed("send", ec);
        self->answer_.resize(2);
        asio::async_read(self->tcp_, asio::buffer(self->answer_), [self, gen](error_code ec, size_t) {
          if (gen != self->gen_) return;
          if (ec) return self->failed("receive", ec);
          size_t len = (static_cast<unsigned char>(self->answer_[0]) << 8) |
                       static_cast<unsigned char>(self->answer_[1]);
          self->answer_.resize(len);
          asio::async_read(self->tcp_, asio::buffer(self->answer_), [self, gen](error_code ec, size_t) {
            if (gen != self->gen_) return;
            if (ec) return self->failed("receive", ec);
            auto m = dns::Decode(self->answer_);
            if (!m || !self->ours(*m)) {
              self->last_ =
                  base::Fail("lookup {} on {}: the answer does not read", self->name_, self->where());
              return self->next();
            }
            self->answered(*m);
          });
        });
      });
    });
  }

  bool ours(const dns::Message& m) const {
    return m.response && m.id == id_ && m.questions.size() == 1 &&
           dns::SameName(m.questions[0].name, name_) && m.questions[0].type == dns::kTypeTXT;
  }

  void answered(const dns::Message& m) {
    if (m.rcode == dns::kRcodeNXDomain)
      return end(base::Fail("lookup {} on {}: no such host", name_, where()));
    if (m.rcode != dns::kRcodeNoError) {
      last_ = base::Fail("lookup {} on {}: the server answered with code {}", name_, where(), m.rcode);
      return next();
    }
    std::vector<std::string> found;
    for (const dns::Record& r : m.answers) {
      if (r.type != dns::kTypeTXT) continue;
      if (auto v = txtValue(r.data)) found.push_back(std::move(*v));
    }
    end(std::move(found));
  }

  void failed(const char* step, error_code ec) {
    last_ = base::Fail("lookup {} on {}: {}: {}", name_, where(), step, ec.message());
    next();
  }

  std::string where() const {
    return netaddr::JoinHostPort(server_.address().to_string(), std::to_string(server_.port()));
  }

  // Ends whatever the current server's steps wait for; their callbacks see
  // a newer generation and do nothing.
  void close() {
    ++gen_;
    error_code ec;
    timer_.cancel();
    udp_.close(ec);
    tcp_.close(ec);
    if (tcpFramed_) {
      query_.erase(0, 2);
      tcpFramed_ = false;
    }
  }

  void end(base::Result<std::vector<std::string>> r) {
    if (!done_) return;
    close();
    TXTFound done = std::move(done_);
    done_ = nullptr;
    done(std::move(r));
  }

  Executor ex_;
  std::chrono::steady_clock::time_point deadline_;
  std::vector<std::string> servers_;
  std::string name_;
  TXTFound done_;
  asio::ip::udp::socket udp_;
  asio::ip::tcp::socket tcp_;
  asio::steady_timer timer_;
  asio::ip::tcp::endpoint server_;
  asio::ip::udp::endpoint from_;
  size_t index_ = 0;
  uint64_t gen_ = 0;
  uint16_t id_ = 0;
  std::string query_;
  bool tcpFramed_ = false;
  std::string answer_;
  base::Error last_;
};

}  // namespace

void LookupTXTVia(const Task& t, std::vector<std::string> servers, std::string name, TXTFound done) {
  std::make_shared<txtQuery>(t, std::move(servers), std::move(name), std::move(done))->Start();
}

void DefaultLookupTXT(const Task& t, std::string name, TXTFound done) {
  auto conf = fsutil::ReadFileLimited(kResolvConf, 1 << 20);
  LookupTXTVia(t, dns::NameServers(conf ? *conf : std::string()), std::move(name), std::move(done));
}

}  // namespace acmeserver
