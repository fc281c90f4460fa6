// A TLS client on a loopback connection whose every byte out passes
// through the test: its handshake can be stopped anywhere, or its next
// flight sent in parts, and then finished and used for requests. It reads
// the server's bytes straight off its socket. The server's certificate is
// not checked.
#pragma once

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <string_view>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include "internal/fsutil/fd.h"
#include "internal/netaddr/netaddr.h"
#include "internal/ossl/ossl.h"

namespace mcphttp::served {

class TLSClient {
 public:
  // Connected to addr ("127.0.0.1:port"); the handshake not begun.
  // maxVersion: TLS1_2_VERSION or TLS1_3_VERSION.
  explicit TLSClient(const std::string& addr, int maxVersion = TLS1_3_VERSION) {
    auto hp = netaddr::SplitHostPort(addr).value();
    fd_ = fsutil::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(hp.port)));
    ::inet_pton(AF_INET, hp.host.c_str(), &sa.sin_addr);
    if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) fd_.reset();
    ::fcntl(fd_.get(), F_SETFL, O_NONBLOCK);
    ctx_.reset(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_set_max_proto_version(ctx_.get(), maxVersion);
    ssl_.reset(SSL_new(ctx_.get()));
    SSL_set_bio(ssl_.get(), BIO_new_socket(fd_.get(), BIO_NOCLOSE), BIO_new(BIO_s_mem()));
    SSL_set_connect_state(ssl_.get());
  }

  int fd() const { return fd_.get(); }
  bool done() const { return done_; }

  // Takes the handshake as far as what the server sent lets it; what the
  // client would send next ("" when nothing, or when it failed).
  std::string Step() {
    if (done_ || failed_) return "";
    int r = SSL_do_handshake(ssl_.get());
    done_ = r == 1;
    failed_ = r != 1 && SSL_get_error(ssl_.get(), r) != SSL_ERROR_WANT_READ;
    return failed_ ? "" : pending();
  }

  // Whether the server's next bytes (or its end) came within the time.
  bool Await(std::chrono::milliseconds within = std::chrono::seconds(10)) {
    pollfd p{fd_.get(), POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(within.count())) == 1;
  }

  // Bytes as they are, all of them.
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EAGAIN) {
        pollfd p{fd_.get(), POLLOUT, 0};
        if (::poll(&p, 1, 10000) != 1) return false;
        continue;
      }
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // The rest of the handshake, each flight sent whole; whether it finished.
  bool Handshake() {
    for (;;) {
      std::string out = Step();
      if (!out.empty() && !Send(out)) return false;
      if (done_) return true;
      if (failed_ || !Await()) return false;
    }
  }

  // Sends a request over the finished handshake and reads the answer's
  // status line: "HTTP/1.1 200 OK", or "" when none came within 10 s.
  std::string StatusOf(std::string_view request) {
    if (!done_ || SSL_write(ssl_.get(), request.data(), static_cast<int>(request.size())) <= 0 ||
        !Send(pending()))
      return "";
    std::string got;
    char buf[4096];
    while (got.find("\r\n") == std::string::npos) {
      int n = SSL_read(ssl_.get(), buf, sizeof buf);
      if (n > 0) {
        got.append(buf, static_cast<size_t>(n));
      } else if (SSL_get_error(ssl_.get(), n) != SSL_ERROR_WANT_READ || !Await()) {
        return "";
      }
    }
    return got.substr(0, got.find("\r\n"));
  }

  // Whether the server closed the connection within the time; what came
  // before its end is read and dropped.
  bool ClosedWithin(std::chrono::milliseconds within) {
    auto until = std::chrono::steady_clock::now() + within;
    char buf[65536];
    for (;;) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() < 0 || !Await(left)) return false;
      ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN)) return true;
    }
  }

 private:
  std::string pending() {
    std::string out;
    char buf[4096];
    BIO* wbio = SSL_get_wbio(ssl_.get());
    for (int n; (n = BIO_read(wbio, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
  }

  fsutil::Fd fd_;
  ossl::SSLCtxPtr ctx_;
  ossl::SSLPtr ssl_;
  bool done_ = false;
  bool failed_ = false;
};

}  // namespace mcphttp::served
