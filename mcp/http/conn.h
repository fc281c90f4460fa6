// Internal to listener.cpp: one connection, on its loop's thread. It reads a
// request (a fresh parser each time), runs the handler's admission on the
// header, reads the body the handler keeps, has the handler serve it (or
// waits while a thread of the handler's own does), and writes the answer or
// serves the event stream the handler opened. Writes never overlap; no lock
// is held across any of it.
//
// Every wait for the client is bounded: a request's header must be whole
// within kHeaderTimeout of its first byte (of the connection, for the first
// request), a body must make progress within kBodyTimeout, and a kept-alive
// connection waits at most kIdleTimeout for its next request. An event
// stream is an answer in progress and has no such bound; its writes have
// kStreamWriteTimeout each. Every other write must make progress within
// the write limit (kWriteTimeout), so a client that stops reading its
// answers is closed, and while an answer is being written nothing more of
// the client's is read.
//
// The class is declared here with its life (start, abort, close); its work
// is defined by concern: reading a request and writing its answer
// (conn_read.h), the hand-off to a thread of the handler's own
// (conn_handoff.h), and event streams (conn_stream.h).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/post.hpp>
#include <sys/socket.h>

#include "internal/kernelio/kernelio.h"
#include "mcp/http/net.h"

namespace mcphttp::detail {

template <class Stream>
class Conn : public ConnBase, public std::enable_shared_from_this<Conn<Stream>> {
 public:
  Conn(ListenerImpl* l, Stream stream, std::string remote, bool tls)
      : l_(l),
        stream_(std::move(stream)),
        remote_(std::move(remote)),
        tls_(tls),
        idle_(stream_.get_executor()),
        wake_(stream_.get_executor()) {
    fd_ = beast::get_lowest_layer(stream_).socket().native_handle();
    buf_.max_size(kMaxHeaderBytes + kReadChunk);
  }
  ~Conn() override {
    l_->Unregister(this);
    l_->closedSinceTrim_.fetch_add(1, std::memory_order_relaxed);
  }

  void Start() {
    if (!l_->Register(this)) return close();
    begun_ = std::chrono::steady_clock::now();
    arm(l_->limits_.header);
    if constexpr (std::is_same_v<Stream, TLSStream>) {
      // Each message of the client's handshake is the connection's
      // progress, its last one (read before the server's last is written)
      // included.
      stream_.OnHandshakeProgress([this] { l_->Note(this, Event::kStepped); });
      stream_.async_handshake(ssl::stream_base::server, [self = this->shared_from_this()](error_code ec) {
        if (ec) {
          self->stream_.NoteFailedHandshake(self->remote_, ec);
          return self->close();
        }
        self->readRequest(true, true);
      });
    } else {
      readRequest(true, true);
    }
  }

  void Abort() override { ::shutdown(fd_, SHUT_RDWR); }
  bool Unread() const override {
    auto n = kernelio::UnreadBytes(fd_);
    return n && *n > 0;
  }

 private:
  auto& lowest() { return beast::get_lowest_layer(stream_); }
  // Reading a request's next part may take d, and never past the whole
  // request's limit counted from its first byte.
  void arm(std::chrono::nanoseconds d) {
    auto at = std::chrono::steady_clock::now() + d;
    if (l_->limits_.request.count() > 0) at = std::min(at, begun_ + l_->limits_.request);
    lowest().expires_at(at);
  }
  // The connection's TLS state, which names the verified client certificate
  // (null over plain HTTP).
  const SSL* tlsState() {
    if constexpr (std::is_same_v<Stream, TLSStream>) {
      return stream_.native_handle();
    } else {
      return nullptr;
    }
  }
  Handler& handler() { return l_->handler(); }

  void close() {
    if (closed_) return;
    closed_ = true;
    wake_.cancel();
    idle_.cancel();
    // Out of the set first: Abort must never touch a descriptor number that
    // a new connection may already have been given.
    l_->Unregister(this);
    error_code ec;
    if (!finSent_) lowest().socket().shutdown(tcp::socket::shutdown_send, ec);
    lowest().close();
  }

  // --- Reading a request, and writing its answer (conn_read.h) --------------

  // A new request: the first of a connection keeps the time it had from the
  // accept; a later one waits kIdleTimeout for its first bytes, then has
  // kHeaderTimeout for the rest of its header. listedIdle: the connection
  // is listed as waiting already (since its accept or its handshake, or by
  // the answer that went out from another thread).
  void readRequest(bool first, bool listedIdle = false);
  void readMore();
  void parse();
  // The header is whole: admission decides how much body is kept. Returns
  // false when it answered or paused the request itself.
  bool header();
  // The request is read: the handler answers it now, or later from a thread
  // of its own, and the answer is written on the loop's thread either way.
  void complete(bool skipBody = false);

  void refuse(int status, std::string_view text);
  void respond(bool forceClose);

  // An answer that is no event stream: its head, and its body in the
  // pieces the response holds it in. The request's memory goes back before
  // the answer is written.
  struct Answer {
    std::string head, body;
    std::shared_ptr<const std::string> kept;
    std::string after;
    size_t size() const { return head.size() + body.size() + (kept ? kept->size() : 0) + after.size(); }
    std::string whole() && {
      head.reserve(size());
      head += body;
      if (kept) head += *kept;
      head += after;
      return std::move(head);
    }
  };
  Answer answerParts(bool keep);
  std::string answer(bool keep) { return answerParts(keep).whole(); }

  void write(std::string bytes, bool closeAfter);
  // Writes bytes whole, then calls then(error_code): each step must move
  // some of them within the write limit, so a client that keeps reading is
  // served however slowly, and one that stops is closed at the limit.
  template <class Then>
  void send(std::string bytes, Then then);
  template <class Then>
  void sendFrom(size_t at, Then then);
  // After an answer the connection ends with: the write side shut, and what
  // the client still sends read and dropped for a moment.
  void closeAfterAnswer();
  void shutWriteAndDrain();
  void drain();

  // --- Answers made whole on another thread (conn_handoff.h) ----------------

  // Who goes on once a request is handed off: see conn_handoff.h.
  enum Phase : int { kNone, kServing, kReadable, kAnswered };

  // What the Resume a handler holds keeps: the connection until it is
  // called; dropped uncalled, the connection is closed on its loop.
  struct Pending {
    Pending(std::shared_ptr<ListenerImpl> l, std::shared_ptr<Conn> c)
        : listener(std::move(l)), conn(std::move(c)) {}
    ~Pending() {
      if (!conn) return;
      auto c = std::move(conn);
      net::post(c->stream_.get_executor(), [c] { c->abandoned(); });
    }
    void Resume() {
      if (auto c = std::move(conn)) c->resumed();
    }
    std::shared_ptr<ListenerImpl> listener;
    std::shared_ptr<Conn> conn;
  };

  void handOff();
  void readWhileServed(uint64_t gen, error_code ec, size_t n);
  void resumed();
  bool sendHere();
  void goOn();
  void takeOver();
  void respondOnLoop();
  void writeRestOnLoop();
  void abandoned();
  void armIdle(std::chrono::steady_clock::time_point at = {});
  void idleCheck(error_code ec);

  // --- Event streams (conn_stream.h) ---------------------------------------

  std::string chunk(std::string_view text) const;
  void startStream(int version);
  void watchClient();
  // A frame of the stream, written whole within kStreamWriteTimeout; the
  // stream's start (frame false) is written as an answer is.
  void streamWrite(std::string bytes, bool frame = true);
  void streamStep();
  void finishStream();
  void keepAfterStream();
  void afterStream();

  ListenerImpl* l_;
  Stream stream_;
  std::string remote_;
  bool tls_;
  int fd_ = -1;
  beast::flat_buffer buf_;
  std::string out_;
  char drain_[512];

  Request req_;
  Response resp_;
  std::optional<RequestParser> parser_;
  bool admitted_ = false;
  bool headerStarted_ = false;
  std::chrono::steady_clock::time_point begun_;  // the current request's first byte
  bool broken_ = false;
  bool closed_ = false;
  bool finSent_ = false;  // the write side is shut already, or the client gone
  std::chrono::steady_clock::time_point drainUntil_;  // the end of what is read after a closing answer

  // A request served on another thread (see handOff).
  std::atomic<int> phase_{kNone};
  // The hand-off a read belongs to; the loop's alone.
  uint64_t gen_ = 0;
  // When the answer went out; written before kAnswered.
  std::chrono::steady_clock::time_point answeredAt_;
  net::steady_timer idle_;
  bool idleArmed_ = false;
  bool readingWhileServed_ = false;  // the hand-off's read is under way
  bool clientEnded_ = false;         // the hand-off's read found the client's end (or an error)

  std::shared_ptr<EventSource> events_;
  net::steady_timer wake_;
  std::chrono::nanoseconds keepAlive_{};
  std::chrono::steady_clock::time_point nextTick_;
  bool chunked_ = true;
  bool clientGone_ = false;
  bool writeFailed_ = false;
  bool finished_ = false;
  bool watching_ = false;    // the stream's watch on the client is under way
  bool streamOver_ = false;  // the stream ended and the connection stays
};

}  // namespace mcphttp::detail
