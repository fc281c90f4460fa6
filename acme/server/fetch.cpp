// The http-01 fetch: one GET over a connection of its own, as a chain of
// steps on the task loop, so any number of fetches wait at once without a
// thread each. It never goes through a proxy, never follows a redirect and
// reads no more than 4096 bytes of the answer, whatever the host sends.
// Its socket is counted in the process's descriptor budget; one deadline
// covers the whole exchange, the wait for a descriptor, the lookup of the
// host's name (internal/dns/lookup.h: on its own, so a name that never
// answers holds up no other fetch), the connection, the request and the
// answer. The lookup's socket and the connection's are never open at once:
// the fetch's one place in the budget covers both.
#include <algorithm>
#include <optional>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/basic_parser.hpp>

#include "acme/server/server.h"
#include "internal/base/text.h"
#include "internal/dns/lookup.h"
#include "internal/dns/resolver.h"
#include "internal/fdbudget/wait.h"
#include "internal/netaddr/netaddr.h"

namespace acmeserver {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

constexpr auto kFetchTime = std::chrono::seconds(30);
constexpr auto kDialTime = std::chrono::seconds(10);
constexpr size_t kMaxAnswer = 4096;
// A status line and header this long is not an http-01 responder's.
constexpr size_t kMaxHeader = 16 * 1024;

// Reads the status line and keeps at most kMaxAnswer bytes of the body;
// the header's fields are not kept.
class answerParser : public http::basic_parser<false> {
 public:
  answerParser() {
    header_limit(kMaxHeader);
    body_limit(boost::none);
  }
  int status = 0;
  std::string reason;
  std::string body;
  bool full() const { return body.size() >= kMaxAnswer; }

 private:
  void on_request_impl(http::verb, boost::beast::string_view, boost::beast::string_view, int,
                       error_code&) override {}
  void on_response_impl(int code, boost::beast::string_view r, int, error_code&) override {
    status = code;
    reason.assign(r.data(), r.size());
  }
  void on_field_impl(http::field, boost::beast::string_view, boost::beast::string_view,
                     error_code&) override {}
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  size_t on_body_impl(boost::beast::string_view b, error_code&) override { return take(b); }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view b, error_code&) override {
    return take(b);
  }
  void on_finish_impl(error_code&) override {}

  size_t take(boost::beast::string_view b) {
    body.append(b.data(), std::min(b.size(), kMaxAnswer - body.size()));
    return b.size();
  }
};

// Whether text can stand as the host of a URL without changing what the
// URL means: no blank, control character or delimiter of another part.
bool plainHost(std::string_view h) {
  if (h.empty()) return false;
  return std::none_of(h.begin(), h.end(), [](char c) {
    return static_cast<unsigned char>(c) <= ' ' || c == 0x7f ||
           std::string_view("/?#@\\%").find(c) != std::string_view::npos;
  });
}

bool plainToken(std::string_view t) {
  return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

class fetch : public std::enable_shared_from_this<fetch> {
 public:
  // With dial empty, the host's name is looked up in resolver (this
  // machine's files when none is given) and port is asked.
  fetch(const Task& t, std::string dial, std::optional<dns::ResolverConfig> resolver, std::string port,
        std::string host, std::string token, Fetched done)
      : dial_(std::move(dial)),
        port_(std::move(port)),
        host_(std::move(host)),
        token_(std::move(token)),
        resolver_(std::move(resolver)),
        done_(std::move(done)),
        ex_(t.ex),
        socket_(t.ex),
        timer_(t.ex) {
    auto now = std::chrono::steady_clock::now();
    deadline_ = std::min(t.deadline, now + kFetchTime);
    // Begun past its deadline, it was given no time, not a negative one.
    within_ = base::FormatDuration(std::max(std::chrono::ceil<std::chrono::milliseconds>(deadline_ - now),
                                            std::chrono::milliseconds(0)));
  }

  void Start() {
    url_ = "http://" + host_ + "/.well-known/acme-challenge/" + token_;
    if (!plainHost(host_) || !plainToken(token_)) {
      return end(base::Fail("the URL {} cannot be formed", base::Quote(url_)));
    }
    takeToken();
  }

 private:
  // The socket's place in the budget, waited for within the deadline.
  void takeToken() {
    fdbudget::AwaitPlace(
        timer_, fdbudget::PlaceWait(fdbudget::Process(), fdbudget::Use::kFetch, deadline_),
        [self = shared_from_this()](base::Result<fdbudget::Token> place) {
          if (!place) return self->end(base::Fail("GET {}: {}", self->url_, base::Cause(place.error())));
          self->place_ = std::move(*place);
          self->resolve();
        });
  }

  void resolve() {
    // The name looked up is the host's, without the brackets of an IPv6
    // address, or the fixed dial address's.
    std::string name = host_, port = port_;
    if (!dial_.empty()) {
      auto hp = netaddr::SplitHostPort(dial_);
      if (!hp) return end(hp.error());
      name = hp->host;
      port = hp->port;
    } else if (name.front() == '[' && name.back() == ']') {
      name = name.substr(1, name.size() - 2);
    }
    auto number = netaddr::ParsePort(port);
    if (!number) return end(base::Fail("GET {}: port {} is not a port", url_, base::Quote(port)));
    where_ = netaddr::JoinHostPort(name, port);
    auto dialBy = std::min(deadline_, std::chrono::steady_clock::now() + kDialTime);
    arm(dial_.empty() ? deadline_ : dialBy,
        dial_.empty() || dialBy == deadline_ ? "no answer within " + within_
                                             : "dial tcp " + where_ + ": no connection within 10s");
    if (!resolver_ && dns::CanonicalIP(name).empty()) resolver_ = dns::FileResolverConfig();
    // The timer armed above keeps this fetch alive while the lookup runs;
    // the lookup, which this fetch holds, holds it only weakly. Its socket
    // stands in the fetch's place.
    query_ = dns::LookupAddrs(
        dns::Loop{ex_, dial_.empty() ? deadline_ : dialBy, true}, resolver_.value_or(dns::ResolverConfig{}),
        name, [weak = weak_from_this(), portNumber = *number](base::Result<std::vector<std::string>> got) {
          if (auto self = weak.lock()) self->looked(std::move(got), portNumber);
        });
  }

  void looked(base::Result<std::vector<std::string>> got, unsigned short port) {
    if (!got) {
      // A lookup that ran out of time ran out of the fetch's: the fetch's
      // own sentence says so, whichever of the two saw it first.
      if (timedOut_ || std::chrono::steady_clock::now() >= armedAt_) {
        return end(base::Fail("GET {}: {}", url_, why_));
      }
      return end(base::Fail("GET {}: {}", url_, base::Cause(got.error())));
    }
    std::vector<tcp::endpoint> to;
    for (const std::string& a : *got) {
      error_code ec;
      auto addr = asio::ip::make_address(a, ec);
      if (!ec) to.emplace_back(addr, port);
    }
    if (to.empty()) return end(base::Fail("GET {}: the name has no address", url_));
    connect(std::move(to));
  }

  // The one timer: when it fires, whatever step is waiting ends with why.
  void arm(std::chrono::steady_clock::time_point at, std::string why) {
    why_ = std::move(why);
    armedAt_ = at;
    timer_.expires_at(at);
    timer_.async_wait([self = shared_from_this()](error_code ec) {
      if (ec) return;
      self->timedOut_ = true;
      if (auto q = std::move(self->query_)) q->Cancel(base::Error::New("cancelled"));
      error_code ignored;
      self->socket_.close(ignored);
    });
  }

  void connect(std::vector<tcp::endpoint> to) {
    asio::async_connect(socket_, to, [self = shared_from_this()](error_code ec, const tcp::endpoint&) {
      if (ec) return self->fail("dial tcp " + self->where_, ec);
      if (!self->dial_.empty()) self->arm(self->deadline_, "no answer within " + self->within_);
      self->send();
    });
  }

  void send() {
    out_ = "GET /.well-known/acme-challenge/" + token_ + " HTTP/1.1\r\nHost: " + host_ +
           "\r\nUser-Agent: quorvane-host-acme\r\nAccept: */*\r\nConnection: close\r\n\r\n";
    asio::async_write(socket_, asio::buffer(out_), [self = shared_from_this()](error_code ec, size_t) {
      if (ec) return self->fail("write", ec);
      self->read();
    });
  }

  void read() {
    socket_.async_read_some(asio::buffer(chunk_),
                            [self = shared_from_this()](error_code ec, size_t n) { self->received(ec, n); });
  }

  void received(error_code ec, size_t n) {
    if (ec == asio::error::eof) {
      if (!parser_.is_header_done())
        return end(base::Fail("GET {}: the connection closed before an answer", url_));
      error_code fin;
      parser_.put_eof(fin);
      if (fin) return end(base::Fail("GET {}: the answer was cut short", url_));
      return answered();
    }
    if (ec) return fail("read", ec);
    pending_.append(chunk_, n);
    while (!pending_.empty()) {
      error_code pe;
      size_t used = parser_.put(asio::buffer(pending_), pe);
      pending_.erase(0, used);
      if (pe == http::error::need_more) break;
      if (pe) return end(base::Fail("GET {}: {}", url_, pe.message()));
      if (parser_.is_header_done() && parser_.status != 200) return answered();
      if (parser_.is_done() || parser_.full()) return answered();
      if (used == 0) break;
    }
    if (parser_.is_header_done() && parser_.status != 200) return answered();
    if (parser_.is_done() || parser_.full()) return answered();
    read();
  }

  void answered() {
    if (parser_.status != 200) {
      std::string status = std::to_string(parser_.status);
      if (!parser_.reason.empty()) status += " " + parser_.reason;
      return end(base::Fail("{} answered {}", url_, status));
    }
    end(std::move(parser_.body));
  }

  void fail(const std::string& step, error_code ec) {
    if (timedOut_) return end(base::Fail("GET {}: {}", url_, why_));
    end(base::Fail("GET {}: {}: {}", url_, step, ec.message()));
  }

  void end(base::Result<std::string> r) {
    if (!done_) return;
    Fetched done = std::move(done_);
    done_ = nullptr;
    if (auto q = std::move(query_)) q->Cancel(base::Error::New("ended"));
    timer_.cancel();
    error_code ignored;
    socket_.close(ignored);
    place_.Release();
    done(std::move(r));
  }

  std::string dial_, port_, host_, token_, url_, where_, why_, within_;
  std::optional<dns::ResolverConfig> resolver_;
  fdbudget::Token place_;  // the socket's place in the descriptor budget
  Fetched done_;
  std::chrono::steady_clock::time_point deadline_;
  std::chrono::steady_clock::time_point armedAt_;  // when the one timer fires
  Executor ex_;
  std::shared_ptr<dns::Lookup> query_;  // while the host's name is looked up
  tcp::socket socket_;
  asio::steady_timer timer_;
  bool timedOut_ = false;
  std::string out_;
  char chunk_[4096];
  std::string pending_;
  answerParser parser_;
};

}  // namespace

void HTTPGetVia(const Task& t, std::string dial, std::string host, std::string token, Fetched done) {
  std::make_shared<fetch>(t, std::move(dial), std::nullopt, "80", std::move(host), std::move(token),
                          std::move(done))
      ->Start();
}

void HTTPGetLookingUp(const Task& t, const dns::ResolverConfig& resolver, std::string port, std::string host,
                      std::string token, Fetched done) {
  std::make_shared<fetch>(t, "", resolver, std::move(port), std::move(host), std::move(token), std::move(done))
      ->Start();
}

void DefaultHTTPGet(const Task& t, std::string host, std::string token, Fetched done) {
  std::string canon = dns::CanonicalIP(host);
  if (!canon.empty() && canon.find(':') != std::string::npos) host = "[" + host + "]";
  HTTPGetVia(t, "", std::move(host), std::move(token), std::move(done));
}

}  // namespace acmeserver
