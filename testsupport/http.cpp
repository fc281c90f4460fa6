/*
 * A small blocking HTTP/1.1 client for tests, over plain TCP or TLS, with helpers that run curl
 * and openssl. Requests are written whole by Send; replies pass through fill into buf_, from which
 * readLine and readN take their parts, so bytes read beyond one reply stay there for the next.
 * Calls on one connection must therefore follow the order of the replies. The two checks for a
 * closed connection read the socket or the TLS session directly and discard what they get.
 */
#include "testsupport/http.h"

#include <poll.h>
#include <thread>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "internal/netaddr/netaddr.h"
#include "internal/proc/run.h"
#include "testsupport/programs.h"

namespace testsupport {

namespace {

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values, which a plain char may hold, hence the casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

}  // namespace

int DialTCP(const std::string& addr) {
  auto hp = netaddr::SplitHostPort(addr);
  if (!hp) return -1;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(hp->port)));
  ::inet_pton(AF_INET, hp->host.c_str(), &sa.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  // Small writes go out at once instead of waiting for earlier ones to be acknowledged.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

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

Client::Client(const std::string& addr) : fd_(DialTCP(addr)) {}

Client::Client(const std::string& addr, const TLS& tls) : fd_(DialTCP(addr)), tls_(true) {
  ossl::ClearErrorOnReturn clear;
  if (fd_ < 0) return;
  // A read that hangs would hang the test: TLS reads give up after a while.
  timeval tv{5, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ctx_.reset(SSL_CTX_new(TLS_client_method()));
  if (!ctx_) return;
  // A client certificate is offered only when one is named; the key must then load too, or no
  // handshake is tried.
  if (!tls.cert.empty() &&
      (SSL_CTX_use_certificate_chain_file(ctx_.get(), tls.cert.c_str()) != 1 ||
       SSL_CTX_use_PrivateKey_file(ctx_.get(), tls.key.c_str(), SSL_FILETYPE_PEM) != 1)) {
    return;
  }
  ossl::SSLPtr ssl(SSL_new(ctx_.get()));
  if (!ssl) return;
  SSL_set_fd(ssl.get(), fd_);
  // ssl_ is set only after a completed handshake; on failure the session is freed here and the
  // socket stays open until the destructor.
  if (SSL_connect(ssl.get()) == 1) ssl_ = std::move(ssl);
}

Client::~Client() {
  // The session goes first because it still refers to the socket; SSL_set_fd does not hand over
  // ownership, so the descriptor is closed here.
  ssl_.reset();
  if (fd_ >= 0) ::close(fd_);
}

bool Client::Send(std::string_view bytes) {
  ossl::ClearErrorOnReturn clear;
  while (!bytes.empty() && connected()) {
    ssize_t n = ssl_ ? SSL_write(ssl_.get(), bytes.data(), static_cast<int>(bytes.size()))
                     : ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // A write may take only part of the bytes; the loop goes on with the rest, and an error leaves
    // an unknown part sent.
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return bytes.empty();
}

void Client::Shutdown() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void Client::Request(const std::string& method, const std::string& target, const Headers& headers,
                     const std::string& body, bool withBody) {
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: " + (tls_ ? "127.0.0.1" : "test") + "\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  // withBody makes an empty body explicit as "Content-Length: 0"; without it an empty body sends
  // no length at all.
  if (withBody || !body.empty()) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  Send(req);
}

Response Client::Do(const std::string& method, const std::string& target, const Headers& headers,
                    const std::string& body, bool withBody) {
  Request(method, target, headers, body, withBody);
  // A reply to HEAD may carry a Content-Length with no body behind it, so Read must be told not to
  // wait for one.
  return Read(method == "HEAD");
}

Response Client::DoUntilRefused(const std::string& method, const std::string& target, const Headers& headers,
                                const std::string& body) {
  Response r;
  // Up to 40 tries with 200 ms pauses, about 8 seconds of waiting. If every reply is 200 the last
  // one is returned, so the caller must check the status.
  for (int i = 0; i < 40; ++i) {
    r = Do(method, target, headers, body);
    if (r.status != 200) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return r;
}

bool Client::fill(std::chrono::milliseconds wait) {
  ossl::ClearErrorOnReturn clear;
  if (!connected()) return false;
  // Bytes already decrypted inside the session do not make the socket readable, so polling for
  // them could wait in vain.
  if (!ssl_ || SSL_pending(ssl_.get()) == 0) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
  }
  char tmp[65536];
  ssize_t n = ssl_ ? SSL_read(ssl_.get(), tmp, sizeof tmp) : ::recv(fd_, tmp, sizeof tmp, 0);
  if (n <= 0) return false;
  buf_.append(tmp, static_cast<size_t>(n));
  return true;
}

bool Client::readLine(std::string& line, std::chrono::milliseconds wait) {
  for (;;) {
    // The search starts from the front each time, so a line end split between two reads is still
    // found.
    size_t eol = buf_.find("\r\n");
    if (eol != std::string::npos) {
      line = buf_.substr(0, eol);
      buf_.erase(0, eol + 2);
      return true;
    }
    if (!fill(wait)) return false;
  }
}

bool Client::readN(size_t n, std::string& out, std::chrono::milliseconds wait) {
  // On a timeout or a close, out is left untouched and the bytes received so far stay in buf_.
  while (buf_.size() < n) {
    if (!fill(wait)) return false;
  }
  out = buf_.substr(0, n);
  buf_.erase(0, n);
  return true;
}

Response Client::Read(bool head) {
  Response r;
  std::string line;
  auto wait = std::chrono::seconds(10);
  // "HTTP/1.1 200" is 12 characters long, with the status code at offset 9.
  if (!readLine(line, wait) || line.size() < 12) return r;
  r.status = std::stoi(line.substr(9, 3));
  while (readLine(line, wait) && !line.empty()) {
    size_t colon = line.find(':');
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers.emplace_back(line.substr(0, colon), value);
  }
  // These replies have no body whatever their headers say.
  if (head || r.status == 204 || r.status == 304) return r;
  if (iequal(r.Header("Transfer-Encoding"), "chunked")) {
    r.chunked = true;
    // An event stream may never end, so its chunks are left for the caller to take with NextChunk.
    if (r.Header("Content-Type") == "text/event-stream") return r;
    std::string piece;
    while (NextChunk(piece) && !piece.empty()) r.body += piece;
    return r;
  }
  if (r.Has("Content-Length")) {
    readN(std::stoul(r.Header("Content-Length")), r.body, wait);
    return r;
  }
  // With no length given, the body runs until the peer closes or stays silent for the whole wait.
  while (fill(wait)) {
  }
  r.body = std::move(buf_);
  buf_.clear();
  return r;
}

// The wait applies to each read, not to the whole chunk. From "5\r\nhello\r\n0\r\n\r\n" the first
// call gives "hello" and the second gives an empty piece and true, which marks the end; false
// means that the read failed.
bool Client::NextChunk(std::string& out, std::chrono::milliseconds wait) {
  std::string line;
  if (!readLine(line, wait)) return false;
  size_t size = std::stoul(line, nullptr, 16);
  if (!readN(size, out, wait)) return false;
  std::string crlf;
  // The line end after the data must be consumed too, or the next call would read it as an empty
  // size line.
  return readN(2, crlf, wait);
}

bool Client::readableBy(std::chrono::steady_clock::time_point deadline) {
  // Measuring against a fixed deadline keeps a peer that trickles data from extending the wait;
  // less than a millisecond left counts as expired.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(left.count())) > 0;
}

bool Client::ClosedWithin(std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (!readableBy(deadline)) return false;
    char tmp[4096];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    // An orderly close and a reset both count as closed.
    if (n <= 0) return true;
  }
}

bool Client::EndsWithCloseNotify(std::chrono::milliseconds wait) {
  ossl::ClearErrorOnReturn clear;
  if (!ssl_) return false;
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (SSL_pending(ssl_.get()) == 0 && !readableBy(deadline)) return false;
    char tmp[4096];
    int n = SSL_read(ssl_.get(), tmp, sizeof tmp);
    // Only a received close_notify gives SSL_ERROR_ZERO_RETURN; a bare TCP close or a read timeout
    // gives another code and so false.
    if (n <= 0) return SSL_get_error(ssl_.get(), n) == SSL_ERROR_ZERO_RETURN;
  }
}

std::string CurlPath() { return Program("curl"); }

std::string OpenSSL(const std::string& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv{testsupport::Program("openssl")};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = proc::Run(proc::Command{argv, {"PATH=/usr/bin:/bin"}, dir, std::chrono::seconds(30), 1 << 20});
  EXPECT_TRUE(r.ok()) << r.error().Text();
  // EXPECT_TRUE records the failure but does not stop, so this return keeps r from being
  // dereferenced without a value.
  if (!r.ok()) return "";
  EXPECT_EQ(r->exit_code, 0) << args[0] << ": " << r->output;
  return r->output;
}

}  // namespace testsupport
