/*
 * Runs a server in a thread of its own and talks to it over loopback sockets with a small
 * hand-written HTTP/1.1 client. Whatever the client receives goes through one buffer: fill appends
 * to it, readLine and readN cut from its front, and Read and NextChunk are built on those two.
 * Bytes that arrive early therefore stay for the next call, which is what makes several answers or
 * a long stream on one connection work. The server fixture registers its tools, lets the caller
 * adjust the server, starts it and waits for its address before any request can be sent. Stopping
 * joins the thread before the result is read.
 */
#include "mcp/testhttp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>

#include "auth/auth.h"
#include "mcp/paths.h"

namespace mcp::testing_http {

namespace {

// The sizes are compared first, so b[i] is always in range. The casts matter because tolower is
// undefined for a negative char.
bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequal(k, name)) return v;
  }
  return "";
}

bool Response::Has(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequal(k, name)) return true;
  }
  return false;
}

// Leaves fd_ at -1 when the address can't be split or the connection fails, which connected()
// reports. The host must be a numeric IPv4 address, as no name is looked up.
Client::Client(const std::string& addr) {
  auto hp = netaddr::SplitHostPort(addr);
  if (!hp) return;
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(hp->port)));
  ::inet_pton(AF_INET, hp->host.c_str(), &sa.sin_addr);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd_);
    // Keeps the destructor from closing the same descriptor a second time.
    fd_ = -1;
    return;
  }
  // Small writes go out at once and don't wait for earlier ones to be acknowledged.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

Client::~Client() {
  if (fd_ >= 0) ::close(fd_);
}

void Client::Send(std::string_view bytes) {
  while (!bytes.empty() && fd_ >= 0) {
    // send may take only part of the bytes, so the loop goes on with the rest. MSG_NOSIGNAL turns
    // a write to a closed connection into an error; without it SIGPIPE could end the test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void Client::Request(const std::string& method, const std::string& target,
                     const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body,
                     bool withBody) {
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: test\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  // An empty body gets "Content-Length: 0" only with withBody set; otherwise the request has no
  // length header at all.
  if (withBody || !body.empty()) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  Send(req);
}

// Adds whatever has arrived to buf_, up to 64 KiB at a time. A timeout, an end of input and an
// error all give false. With fd_ at -1 poll ignores the entry, so the call waits out its full time
// first.
bool Client::fill(std::chrono::milliseconds wait) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
  char tmp[65536];
  ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
  if (n <= 0) return false;
  buf_.append(tmp, static_cast<size_t>(n));
  return true;
}

// Takes one line without its CRLF. The wait applies to each fill, so a line that trickles in can
// take longer; on false the partial line stays in buf_.
bool Client::readLine(std::string& line, std::chrono::milliseconds wait) {
  for (;;) {
    size_t eol = buf_.find("\r\n");
    if (eol != std::string::npos) {
      line = buf_.substr(0, eol);
      buf_.erase(0, eol + 2);
      return true;
    }
    if (!fill(wait)) return false;
  }
}

// On false out is untouched and the bytes so far stay buffered; n of 0 succeeds without reading.
bool Client::readN(size_t n, std::string& out, std::chrono::milliseconds wait) {
  while (buf_.size() < n) {
    if (!fill(wait)) return false;
  }
  out = buf_.substr(0, n);
  buf_.erase(0, n);
  return true;
}

// A status of 0 in the result means that no status line came within 10 seconds.
Response Client::Read(bool head) {
  Response r;
  std::string line;
  auto wait = std::chrono::seconds(10);
  if (!readLine(line, wait)) return r;
  // In "HTTP/1.1 200 OK" the code starts at position 9 and is three characters long.
  r.status = std::stoi(line.substr(9, 3));
  while (readLine(line, wait) && !line.empty()) {
    size_t colon = line.find(':');
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers.emplace_back(line.substr(0, colon), value);
  }
  // These answers have no body even when a Content-Length is present, so waiting for one would
  // only run into the timeout.
  if (head || r.status == 204 || r.status == 304) return r;
  if (iequal(r.Header("Transfer-Encoding"), "chunked")) {
    r.chunked = true;
    // A stream may not end for a long time, so its chunks are left to the caller.
    if (r.Header("Content-Type") == "text/event-stream") return r;
    std::string piece;
    while (NextChunk(piece) && !piece.empty()) r.body += piece;
    return r;
  }
  if (r.Has("Content-Length")) {
    readN(std::stoul(r.Header("Content-Length")), r.body, wait);
    return r;
  }
  // With neither chunks nor a length the body runs until the connection closes or 10 seconds pass
  // in silence.
  while (fill(wait)) {
  }
  r.body = std::move(buf_);
  buf_.clear();
  return r;
}

// Reads the size line, the data and the CRLF after it. For "1f" it takes 31 bytes and then 2 more;
// for the final "0" it gives "" and takes the blank line, leaving the buffer at the next answer.
bool Client::NextChunk(std::string& out, std::chrono::milliseconds wait) {
  std::string line;
  if (!readLine(line, wait)) return false;
  size_t size = std::stoul(line, nullptr, 16);
  if (!readN(size, out, wait)) return false;
  std::string crlf;
  return readN(2, crlf, wait);
}

// The deadline is fixed at the start, so bytes that keep coming can't extend it. They are thrown
// away, which makes this a last call on the connection. A reset counts as closed too.
bool Client::ClosedWithin(std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char tmp[4096];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return true;
  }
}

TestServer::TestServer(const std::function<void(Server&)>& configure) {
  auto reg = NewRegistry();
  reg->Register("test.echo", "echoes its arguments", nullptr,
                [](std::string_view args) -> base::Result<Reply> {
                  return Reply(jsonio::RawJSON{std::string(args)});
                });
  reg->Register("test.fail", "always fails", nullptr, [](std::string_view) -> base::Result<Reply> {
    return base::Error::New("refused: the <test> tool never works");
  });
  reg->RegisterCtx("test.who", "the caller", nullptr, [](const Context& ctx, std::string_view) -> base::Result<Reply> {
    const Caller* c = CallerOf(ctx);
    std::map<std::string, std::string> out{{"agent", Agent(ctx)}, {"claim", FleetClaimOf(ctx).Master}};
    if (c) {
      out["tokenID"] = c->TokenID;
      out["tokenFP"] = c->TokenFP;
      out["remote"] = c->RemoteAddr;
    }
    return Reply(out);
  });
  // Port 0 lets the system pick a free port, so the real address is known only once the server
  // listens.
  srv_ = NewServer("127.0.0.1:0", "", *auth::NewValidatorFromString(kToken), reg);
  if (configure) configure(*srv_);
  // Both the watching thread and the serving thread may signal, and a second set_value would
  // throw; the exchange lets just the first one through.
  struct Start {
    std::promise<void> started;
    std::atomic<bool> signalled{false};
    void signal() {
      if (!signalled.exchange(true)) started.set_value();
    }
  };
  auto st = std::make_shared<Start>();
  auto ready = st->started.get_future();
  thread_ = std::thread([this, st] {
    // ListenAndServe returns only at the end; the address shows it started.
    std::thread watch([this, st] {
      // Polls for up to 2500 times 2 ms, about 5 seconds, then signals anyway so that the
      // constructor doesn't wait forever on ready.
      for (int i = 0; i < 2500 && srv_->BoundAddr().empty() && !st->signalled; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      st->signal();
    });
    result_ = srv_->ListenAndServe();
    // Reached at once when listening fails; it frees the constructor and ends the watcher's loop,
    // so the join below is short.
    st->signal();
    watch.join();
  });
  ready.wait();
  addr_ = srv_->BoundAddr();
  if (addr_.empty()) {
    // The thread writes result_, so it is joined before the copy; stopped_ then keeps Stop from
    // joining again.
    thread_.join();
    stopped_ = true;
    listenErr_ = result_;
  }
}

// May be called again, as the destructor does: later calls give the same result and a time of 0.
std::pair<base::Error, std::chrono::milliseconds> TestServer::Stop() {
  if (stopped_) return {result_, std::chrono::milliseconds(0)};
  stopped_ = true;
  auto t0 = std::chrono::steady_clock::now();
  (void)srv_->Shutdown();
  thread_.join();
  return {result_, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)};
}

std::vector<std::pair<std::string, std::string>> TestServer::Auth(
    std::vector<std::pair<std::string, std::string>> more) const {
  more.emplace(more.begin(), "Authorization", std::string("Bearer ") + kToken);
  return more;
}

Response TestServer::Do(const std::string& method, const std::string& target,
                        const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body,
                        bool withBody) {
  // The connection lasts for this one request and closes on return, so a stream opened this way
  // ends here too.
  Client c(addr_);
  c.Request(method, target, headers, body, withBody);
  return c.Read(method == "HEAD");
}

// Gives "" when the server refuses, since the answer then has no session header.
std::string TestServer::Initialize(const std::string& version) {
  auto r = Do("POST", "/mcp", Auth({{"Content-Type", "application/json"}}),
              R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":")" + version + R"("}})");
  return r.Header("Mcp-Session-Id");
}

}  // namespace mcp::testing_http
