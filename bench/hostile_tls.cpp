#include "bench/hostile_tls.h"

#include <cerrno>
#include <chrono>
#include <poll.h>
#include <unistd.h>
#include <vector>

#include <openssl/ssl.h>
#include <sys/socket.h>

#include "internal/ossl/ossl.h"

namespace hostiletls {

namespace {

using Clock = std::chrono::steady_clock;

// One client context for every connection: full handshakes (the server
// resumes no session), the server's certificate taken as it is.
SSL_CTX* context() {
  static SSL_CTX* ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
    return c;
  }();
  return ctx;
}

struct Outsider {
  int fd = -1;
  ossl::SSLPtr ssl;
  bool shook = false;
  size_t at = 0;  // how far into the pipeline the writes came
};

}  // namespace

void Outsiders(const sockaddr_in& target, int n, const std::atomic<bool>& stop, std::atomic<long>& reopened) {
  std::string pipeline;
  while (pipeline.size() < 16 * 1024) {
    pipeline +=
        "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"
        "POST /mcp HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
  }
  std::vector<Outsider> conns(n);
  std::vector<pollfd> fds(n);
  auto open = [&](int i) {
    Outsider& o = conns[i];
    if (o.fd >= 0) ::close(o.fd);
    o = Outsider{};
    o.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    fds[i] = {o.fd, POLLOUT, 0};
    if (o.fd < 0) return;
    (void)::connect(o.fd, reinterpret_cast<const sockaddr*>(&target), sizeof target);
    o.ssl.reset(SSL_new(context()));
    SSL_set_fd(o.ssl.get(), o.fd);
    SSL_set_mode(o.ssl.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_set_connect_state(o.ssl.get());
  };
  auto again = [&](int i) {
    ++reopened;
    open(i);
  };
  // Waits for what an SSL step wants, or opens the connection again when
  // it failed.
  auto wait = [&](int i, int r) {
    int e = SSL_get_error(conns[i].ssl.get(), r);
    if (e == SSL_ERROR_WANT_READ) {
      fds[i].events = POLLIN;
    } else if (e == SSL_ERROR_WANT_WRITE) {
      fds[i].events = POLLOUT;
    } else {
      again(i);
    }
  };
  for (int i = 0; i < n && !stop; ++i) open(i);
  while (!stop) {
    if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
    for (int i = 0; i < n; ++i) {
      Outsider& o = conns[i];
      if (fds[i].revents == 0) continue;
      if (o.fd < 0 || (fds[i].revents & (POLLERR | POLLNVAL)) != 0) {
        again(i);
        continue;
      }
      if (!o.shook) {
        int r = SSL_do_handshake(o.ssl.get());
        if (r != 1) {
          wait(i, r);
          continue;
        }
        o.shook = true;
        fds[i].events = POLLOUT;
      }
      // One write for each turn: every connection gets its turn.
      int r = SSL_write(o.ssl.get(), pipeline.data() + o.at, static_cast<int>(pipeline.size() - o.at));
      if (r <= 0) {
        wait(i, r);
        continue;
      }
      o.at = (o.at + static_cast<size_t>(r)) % pipeline.size();
    }
  }
  for (auto& o : conns) {
    if (o.fd >= 0) ::close(o.fd);
  }
}

Outcome Call(const sockaddr_in& target, const std::string& request) {
  Outcome o;
  auto t0 = Clock::now();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    o.failure = "no socket";
    return o;
  }
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  ossl::SSLPtr ssl(SSL_new(context()));
  SSL_set_fd(ssl.get(), fd);
  std::string got;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
    o.failure = "connect failed";
  } else if (SSL_connect(ssl.get()) != 1) {
    o.failure = "handshake failed";
  } else if (SSL_write(ssl.get(), request.data(), static_cast<int>(request.size())) <= 0) {
    o.failure = "closed before the request went out";
  } else {
    char buf[16384];
    auto until = t0 + std::chrono::seconds(10);
    while (got.find("\"result\"") == std::string::npos && Clock::now() < until) {
      errno = 0;
      int n = SSL_read(ssl.get(), buf, sizeof buf);
      if (n > 0) {
        got.append(buf, static_cast<size_t>(n));
        continue;
      }
      bool timedOut = SSL_get_error(ssl.get(), n) == SSL_ERROR_SYSCALL && errno == EAGAIN;
      if (timedOut) break;
      o.failure = got.empty() ? "connection closed before the answer's header" : "closed during the answer";
      break;
    }
    if (o.failure.empty() && got.find("\"result\"") == std::string::npos) o.failure = "no answer within 10 s";
    if (o.failure.empty() && got.rfind("HTTP/1.1 200", 0) != 0) o.failure = "answered " + got.substr(0, 12);
  }
  ::close(fd);
  if (o.failure.empty()) o.ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  return o;
}

}  // namespace hostiletls
