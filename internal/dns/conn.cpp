/*
 * Opens a non-blocking socket to a numeric address and trades one length-framed message over it.
 * The address comes from numeric, dial turns it into a connected Socket, and exchangeStream then
 * works on that descriptor. Both try the system call first and turn to waitFor only when it would
 * block, so the deadline and the context are looked at there and not between calls that succeed.
 */
#include "internal/dns/conn.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <netdb.h>
#include <poll.h>

#include <netinet/in.h>

#include "internal/dns/wire.h"
#include "internal/fdbudget/wait.h"

namespace dns::conn {

const base::Error ErrTimeout = base::Error::New("i/o timeout");

namespace {

// How often a wait looks at a context that may be cancelled.
constexpr int64_t kCancelCheckMs = 50;

}  // namespace

// AI_NUMERICHOST makes getaddrinfo fail on a host name instead of resolving it, so a name gives
// nullopt.
std::optional<addr> numeric(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  // The port is set below, not read by the library as a service's text: it
  // is read one way (netaddr::ParsePort) before it comes here.
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return std::nullopt;
  addr out;
  std::memcpy(&out.ss, res->ai_addr, res->ai_addrlen);
  out.len = res->ai_addrlen;
  ::freeaddrinfo(res);
  if (out.ss.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&out.ss)->sin_port = htons(port);
  } else if (out.ss.ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&out.ss)->sin6_port = htons(port);
  } else {
    return std::nullopt;
  }
  return out;
}

// Polls in slices, because poll cannot notice a cancelled context: with 120 ms left and a context,
// the slices are about 50, 50 and 20 ms. Success may also mean an error or hang-up on fd, which
// the caller's next call on it reports.
base::Error waitFor(int fd, short events, Deadline deadline, const deadline::Context* ctx) {
  for (;;) {
    if (ctx != nullptr) {
      if (auto e = ctx->Err()) return e;
    }
    // Rounded up, so that a wait that times out has reached the deadline.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return ErrTimeout;
    // Without a context the 60 second cap keeps the value within poll's int; a longer wait just
    // goes round again.
    int64_t slice = std::min<int64_t>(left.count(), ctx != nullptr ? kCancelCheckMs : 60'000);
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(slice));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error::FromErrno(errno, "poll");
    }
    if (n > 0) return {};
  }
}

base::Result<Socket> dial(const addr& a, int type, Deadline deadline, const deadline::Context* ctx) {
  Socket s;
  std::function<base::Error()> stopped;
  if (ctx != nullptr) stopped = [ctx] { return ctx->Err(); };
  // The place is taken before the socket exists, so a spent budget opens no descriptor.
  auto place = fdbudget::TakeWaiting(fdbudget::Process(), fdbudget::Use::kFetch, deadline, stopped);
  if (!place) return place.error();
  s.place = std::move(*place);
  s.fd.reset(::socket(a.ss.ss_family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s.fd) return base::Error::FromErrno(errno, "socket");
  if (::connect(s.fd.get(), reinterpret_cast<const sockaddr*>(&a.ss), a.len) != 0) {
    if (errno != EINPROGRESS) return base::Error::FromErrno(errno, "connect");
    if (auto err = waitFor(s.fd.get(), POLLOUT, deadline, ctx)) return err;
    // Writable only means the connect has finished; SO_ERROR tells whether it succeeded.
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (::getsockopt(s.fd.get(), SOL_SOCKET, SO_ERROR, &soerr, &len) != 0)
      return base::Error::FromErrno(errno, "connect");
    if (soerr != 0) return base::Error::FromErrno(soerr, "connect");
  }
  return s;
}

// fd must be non-blocking, or send and recv could block past the deadline.
base::Result<std::string> exchangeStream(int fd, std::string_view msg, Deadline deadline,
                                         const deadline::Context* ctx) {
  auto out = wire::frame(msg);
  if (!out) return out.error();
  size_t sent = 0;
  while (sent < out->size()) {
    // MSG_NOSIGNAL turns a connection closed by the peer into an EPIPE error instead of a SIGPIPE
    // that could end the process.
    ssize_t n = ::send(fd, out->data() + sent, out->size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return base::Error::FromErrno(errno, "write");
      if (auto err = waitFor(fd, POLLOUT, deadline, ctx)) return err;
      continue;
    }
    sent += static_cast<size_t>(n);
  }
  std::string in;
  // The target grows once: first the head alone, then, for a length of 300, kFrameHead + 300. A
  // length of 0 reads no more and returns an empty string.
  size_t want = wire::kFrameHead;
  bool haveLength = false;
  for (;;) {
    while (in.size() < want) {
      char buf[4096];
      ssize_t n = ::recv(fd, buf, std::min(sizeof buf, want - in.size()), 0);
      if (n == 0) return base::Error::New("dns: connection closed before the whole answer");
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return base::Error::FromErrno(errno, "read");
        if (auto err = waitFor(fd, POLLIN, deadline, ctx)) return err;
        continue;
      }
      in.append(buf, static_cast<size_t>(n));
    }
    if (haveLength) break;
    want = wire::kFrameHead + wire::frameLength(in);
    haveLength = true;
  }
  return in.substr(wire::kFrameHead);
}

}  // namespace dns::conn
