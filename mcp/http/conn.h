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
// kStreamWriteTimeout each.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <sys/socket.h>
#include <sys/uio.h>

#include "internal/base/text.h"
#include "mcp/http/drained_read.h"
#include "mcp/http/net.h"

namespace mcphttp::detail {

// The target's path (percent-decoded, except that an encoded slash stays
// encoded and so never separates route segments) and its raw query; false
// for a target that is no path or holds a malformed escape.
bool SplitTarget(std::string_view target, std::string& path, std::string& rawQuery);

// The status line, headers and body of an answer. A stream's head carries
// no length: its body follows in chunks (HTTP/1.1) or until the close.
std::string SerializeHead(const Response& w, int version, bool close, bool stream, bool keepAliveHeader);

// "host:port" of an endpoint, with brackets around an IPv6 host.
std::string EndpointString(const tcp::endpoint& ep);

// What a request's Transfer-Encoding asks for, judged once the header is
// whole: nothing (0), or the status that refuses it: 501 for a coding other
// than chunked, 400 when chunked is not the last coding.
int TransferCodingRefusal(const HeaderFields& headers, bool parserChunked);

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
      stream_.async_handshake(ssl::stream_base::server, [self = this->shared_from_this()](error_code ec) {
        if (ec) {
          self->stream_.NoteFailedHandshake(self->remote_, ec);
          return self->close();
        }
        self->readRequest(true);
      });
    } else {
      readRequest(true);
    }
  }

  void Abort() override { ::shutdown(fd_, SHUT_RDWR); }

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

  // A new request: the first of a connection keeps the time it had from the
  // accept; a later one waits kIdleTimeout for its first bytes, then has
  // kHeaderTimeout for the rest of its header. listedIdle: the answer that
  // went out from another thread already listed the connection as idle.
  void readRequest(bool first, bool listedIdle = false) {
    req_.Reset();
    req_.remoteAddr = remote_;
    req_.tls = tls_;
    req_.ssl = tlsState();
    resp_.Reset();
    admitted_ = false;
    broken_ = false;
    parser_.emplace(req_);
    if (!listedIdle) l_->SetIdle(this);
    headerStarted_ = first || buf_.size() > 0;
    if (!first && headerStarted_) {
      begun_ = std::chrono::steady_clock::now();
      arm(l_->limits_.header);
    } else if (!first) {
      lowest().expires_after(l_->limits_.idle);
    }
    parse();
  }

  void readMore() {
    size_t room = buf_.max_size() - buf_.size();
    if (room == 0) return refuse(431, "431 Request Header Fields Too Large");
    stream_.async_read_some(buf_.prepare(std::min(room, kReadChunk)),
                            [self = this->shared_from_this()](error_code ec, size_t n) {
                              if (ec) return self->close();
                              self->buf_.commit(n);
                              if (self->parser_->is_header_done()) {
                                // The body made progress.
                                self->arm(self->l_->limits_.body);
                              } else if (!self->headerStarted_) {
                                self->headerStarted_ = true;
                                self->begun_ = std::chrono::steady_clock::now();
                                self->arm(self->l_->limits_.header);
                              }
                              self->parse();
                            });
  }

  void parse() {
    for (;;) {
      bool headerDone = parser_->is_header_done();
      if (headerDone && (parser_->is_done() || parser_->Cut())) return complete();
      if (buf_.size() == 0) return readMore();
      error_code ec;
      size_t n = parser_->put(buf_.data(), ec);
      buf_.consume(n);
      if (parser_->Cut()) return complete();
      if (ec == http::error::need_more) {
        if (n == 0) return readMore();
        continue;
      }
      if (ec == http::error::header_limit) return refuse(431, "431 Request Header Fields Too Large");
      if (ec && headerDone) {
        // The handler learns that its body was unreadable; the connection
        // cannot be read further and closes after the answer.
        req_.bodyError = true;
        broken_ = true;
        return complete();
      }
      if (ec) return refuse(400, "400 Bad Request");
      if (!headerDone && parser_->is_header_done() && !header()) return;
    }
  }

  // The header is whole: admission decides how much body is kept. Returns
  // false when it answered or paused the request itself.
  bool header() {
    l_->SetBusy(this);
    parser_->eager(true);
    if (int status = TransferCodingRefusal(req_.headers, parser_->chunked())) {
      refuse(status, status == 501 ? "501 Not Implemented" : "400 Bad Request");
      return false;
    }
    if (!SplitTarget(parser_->Target(), req_.path, req_.rawQuery)) {
      refuse(400, "400 Bad Request");
      return false;
    }
    admitted_ = handler().Admit(req_, resp_);
    bool hasBody = parser_->chunked() || parser_->content_length().value_or(0) > 0;
    if (!admitted_) {
      // A refused request is answered at once; its body is never read, so
      // the connection closes after the answer.
      respond(hasBody);
      return false;
    }
    size_t keep = handler().BodyLimit(req_);
    parser_->SetBodyLimit(keep);
    if (!hasBody) {
      lowest().expires_never();
      return true;
    }
    arm(l_->limits_.body);
    if (HeaderNameEqual(base::TrimSpace(req_.Header("Expect")), "100-continue")) {
      if (keep == 0) {
        // The body is not wanted: answer without inviting it, and close.
        complete(true);
        return false;
      }
      out_ = "HTTP/1.1 100 Continue\r\n\r\n";
      net::async_write(stream_, net::buffer(out_), [self = this->shared_from_this()](error_code ec, size_t) {
        if (ec) return self->close();
        self->arm(self->l_->limits_.body);
        self->parse();
      });
      return false;
    }
    return true;
  }

  // The request is read: the handler answers it now, or later from a thread
  // of its own, and the answer is written on the loop's thread either way.
  void complete(bool skipBody = false) {
    lowest().expires_never();
    req_.bodyCut = parser_->Cut();
    if (skipBody || parser_->Cut()) broken_ = true;
    bool deferred = false;
    Later later = [&deferred, this]() -> Resume {
      deferred = true;
      handOff();
      // The listener outlives the work: the connection's destructor and the
      // posted continuation need it.
      auto p = std::make_shared<Pending>(l_->shared_from_this(), this->shared_from_this());
      return [p] { p->Resume(); };
    };
    handler().Serve(req_, resp_, later);
    if (deferred) {
      // Nothing of the request is read any more while the handler's thread
      // serves it, unless the next one already is: the buffer goes back.
      if (buf_.size() == 0 && !readingWhileServed_) buf_.shrink_to_fit();
      return;
    }
    respond(broken_);
  }

  // --- Answers made whole on another thread ---------------------------------
  //
  // While a thread of the handler's own serves a request, the loop already
  // reads the client's next bytes into the buffer (without parsing them:
  // the request and the answer belong to the other thread until it is done).
  // Over plain TCP that thread sends a whole answer itself when the socket
  // takes all of it at once, and the connection goes on on its loop when the
  // client's next request comes: between the call and the next request the
  // loop has nothing to do and is not woken. Any other answer (over TLS, an
  // event stream, one that closes the connection, one the socket takes only
  // part of) is written by the loop.
  //
  // Who goes on is settled by phase_: the loop's read ending first while
  // the answer is made (kServing to kReadable) leaves it to the other
  // thread to hand the connection back; the answer sent first (kServing to
  // kAnswered) leaves it to the loop's read.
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

  // On the loop, as the request is handed off.
  void handOff() {
    phase_.store(kServing, std::memory_order_relaxed);
    if constexpr (std::is_same_v<Stream, TLSStream>) {
      return;
    } else {
      // An answer that closes the connection needs nothing more read.
      if (broken_ || !parser_->keep_alive()) return;
      size_t room = buf_.max_size() - buf_.size();
      if (buf_.size() > 0 || room == 0) {
        // The client's next bytes are here already.
        phase_.store(kReadable, std::memory_order_relaxed);
        return;
      }
      armIdle();
      readingWhileServed_ = true;
      lowest().socket().async_read_some(DrainedReadBuffer(buf_.prepare(std::min(room, kReadChunk))),
                                        [self = this->shared_from_this(), gen = gen_](
                                            error_code ec, size_t n) { self->readWhileServed(gen, ec, n); });
    }
  }

  // On the loop: the read begun at the hand-off ended.
  void readWhileServed(uint64_t gen, error_code ec, size_t n) {
    readingWhileServed_ = false;
    if (closed_) return;
    // Bytes read are kept even when the loop took the answer over since:
    // the buffer was not touched in between, and they are the client's.
    if (!ec) buf_.commit(n);
    if (gen != gen_) return;
    int expected = kServing;
    if (phase_.compare_exchange_strong(expected, kReadable, std::memory_order_acq_rel)) return;
    // The answer is out; whatever ended the read (bytes, the client's
    // leaving) the next request's reading finds it again.
    goOn();
  }

  // Any thread, once: the handler made the answer whole.
  void resumed() {
    if constexpr (!std::is_same_v<Stream, TLSStream>) {
      if (sendHere()) return;
    }
    net::post(stream_.get_executor(), [self = this->shared_from_this()] { self->respondOnLoop(); });
  }

  // On the handler's thread: sends the whole answer when the socket takes it
  // at once. False, with nothing sent, when the loop is to write it; a
  // part sent leaves the rest to the loop.
  bool sendHere() {
    if (phase_.load(std::memory_order_relaxed) == kNone || broken_ || resp_.stream || !parser_->keep_alive())
      return false;
    // The head and the body go out in one call, the body not copied behind
    // the head: a large answer is sent from where it was written.
    Answer a = answerParts(true);
    struct iovec parts[4];
    size_t count = 0;
    auto part = [&](const std::string& s) {
      if (!s.empty()) parts[count++] = {const_cast<char*>(s.data()), s.size()};
    };
    part(a.head);
    part(a.body);
    if (a.kept) part(*a.kept);
    part(a.after);
    struct msghdr msg {};
    msg.msg_iov = parts;
    msg.msg_iovlen = count;
    ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n != static_cast<ssize_t>(a.size())) {
      std::string out = std::move(a).whole();
      out_ = n > 0 ? out.substr(static_cast<size_t>(n)) : std::move(out);
      net::post(stream_.get_executor(), [self = this->shared_from_this()] { self->writeRestOnLoop(); });
      return true;
    }
    parser_.reset();
    l_->SetIdle(this);
    answeredAt_ = std::chrono::steady_clock::now();
    int expected = kServing;
    if (!phase_.compare_exchange_strong(expected, kAnswered, std::memory_order_acq_rel)) {
      // The loop's read ended first and waits for the connection back.
      net::post(stream_.get_executor(), [self = this->shared_from_this()] { self->goOn(); });
    }
    // Past the exchange the connection is the loop's again.
    return true;
  }

  // On the loop: the next request, with what the hand-off read brought.
  void goOn() {
    phase_.store(kNone, std::memory_order_relaxed);
    ++gen_;
    readRequest(false, true);
  }

  // On the loop: takes the answer over from the hand-off; the read begun
  // then stops (what it read is kept).
  void takeOver() {
    phase_.store(kNone, std::memory_order_relaxed);
    ++gen_;
    if constexpr (!std::is_same_v<Stream, TLSStream>) {
      error_code ec;
      lowest().socket().cancel(ec);
    }
  }

  void respondOnLoop() {
    takeOver();
    respond(broken_);
  }

  // The rest of an answer the socket took only part of: its request's
  // memory went back with the part sent.
  void writeRestOnLoop() {
    takeOver();
    write(std::move(out_), false);
  }

  void abandoned() {
    takeOver();
    close();
  }

  // A connection whose answer went out from another thread waits for its
  // next request at most kIdleTimeout, counted from the answer. One timer
  // a connection, armed at a hand-off unless it already runs and checked
  // when it fires: a call neither sets it again nor cancels it.
  void armIdle(std::chrono::steady_clock::time_point at = {}) {
    if (idleArmed_) return;
    idleArmed_ = true;
    if (at == std::chrono::steady_clock::time_point{})
      at = std::chrono::steady_clock::now() + l_->limits_.idle;
    idle_.expires_at(at);
    idle_.async_wait([self = this->shared_from_this()](error_code ec) { self->idleCheck(ec); });
  }

  void idleCheck(error_code ec) {
    idleArmed_ = false;
    if (ec || closed_) return;
    auto now = std::chrono::steady_clock::now();
    switch (phase_.load(std::memory_order_acquire)) {
      case kNone:
        // The loop reads the connection itself, with deadlines of its own.
        return;
      case kServing:
      case kReadable:
        return armIdle(now + l_->limits_.idle);
      case kAnswered:
        if (now >= answeredAt_ + l_->limits_.idle) return close();
        return armIdle(answeredAt_ + l_->limits_.idle);
    }
  }

  void refuse(int status, std::string_view text) {
    l_->SetBusy(this);
    resp_ = Response{};
    TextError(resp_, status, text);
    parser_.reset();
    write(SerializeHead(resp_, 11, true, false, false) + resp_.WholeBody(), true);
  }

  void respond(bool forceClose) {
    int version = parser_->Version();
    bool keep = parser_->keep_alive() && !forceClose;
    bool head = req_.method == "HEAD";
    if (resp_.stream && !head) return startStream(version);
    if (resp_.stream) {
      // A HEAD on an event-stream route is answered with the stream's head
      // alone; whatever it opened ends with it.
      resp_.stream->Finished();
      resp_.stream.reset();
      return write(SerializeHead(resp_, version, !keep, true, false), !keep);
    }
    write(answer(keep), !keep);
  }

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
  Answer answerParts(bool keep) {
    int version = parser_->Version();
    bool headOnly = req_.method == "HEAD";
    Answer a;
    a.head = SerializeHead(resp_, version, !keep, false, keep && version == 10);
    bool bodyAllowed = resp_.status >= 200 && resp_.status != 204 && resp_.status != 304;
    if (!headOnly && bodyAllowed) {
      a.body = std::move(resp_.body);
      a.kept = std::move(resp_.kept);
      a.after = std::move(resp_.after);
    }
    req_.Reset();
    resp_.body = std::string();
    resp_.kept.reset();
    resp_.after = std::string();
    return a;
  }
  std::string answer(bool keep) { return answerParts(keep).whole(); }

  void write(std::string bytes, bool closeAfter) {
    out_ = std::move(bytes);
    if (l_->limits_.write.count() > 0) lowest().expires_after(l_->limits_.write);
    net::async_write(stream_, net::buffer(out_),
                     [self = this->shared_from_this(), closeAfter](error_code ec, size_t) {
                       self->out_ = std::string();
                       if (ec) return self->close();
                       if (closeAfter) return self->closeAfterAnswer();
                       self->parser_.reset();
                       self->readRequest(false);
                     });
  }

  // Closing a socket that still holds unread request bytes resets the
  // connection, and the client may lose the answer it has not read yet:
  // the write side is shut first, and what the client still sends is read
  // and dropped for a moment before the socket closes.
  //
  // Over TLS the answer ends with a close_notify first, so that the client
  // can tell its end from a connection cut short. The client's own
  // close_notify, or its close, ends the wait for it; anything else it
  // sends meanwhile (the next request of a pipeline) fails the TLS shutdown
  // and is dropped by the drain.
  void closeAfterAnswer() {
    lowest().expires_after(std::chrono::milliseconds(500));
    if constexpr (std::is_same_v<Stream, TLSStream>) {
      stream_.async_shutdown([self = this->shared_from_this()](error_code ec) {
        if (ec && ec.category() != net::error::get_ssl_category()) {
          // The client has gone, or the wait ran out: nothing is left to say.
          self->finSent_ = true;
          return self->close();
        }
        self->shutWriteAndDrain();
      });
    } else {
      shutWriteAndDrain();
    }
  }

  void shutWriteAndDrain() {
    error_code ec;
    lowest().socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return close();
    finSent_ = true;
    drain();
  }

  void drain() {
    lowest().async_read_some(net::buffer(drain_), [self = this->shared_from_this()](error_code ec, size_t) {
      if (ec) return self->close();
      self->drain();
    });
  }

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

  // --- Event streams -------------------------------------------------------

  std::string chunk(std::string_view text) const {
    if (!chunked_) return std::string(text);
    char size[20];
    int n = std::snprintf(size, sizeof size, "%zx\r\n", text.size());
    std::string out(size, static_cast<size_t>(n));
    out += text;
    out += "\r\n";
    return out;
  }

  void startStream(int version) {
    events_ = resp_.stream;
    chunked_ = version >= 11;
    keepAlive_ = events_->KeepAlive();
    nextTick_ = std::chrono::steady_clock::now() + keepAlive_;
    std::weak_ptr<Conn> weak = this->shared_from_this();
    events_->SetWaker([weak] {
      if (auto self = weak.lock()) net::post(self->stream_.get_executor(), [self] { self->wake_.cancel(); });
    });
    std::string head = SerializeHead(resp_, version, false, true, false);
    if (std::string first = events_->First(); !first.empty()) head += chunk(first);
    req_ = Request{};
    lowest().expires_never();
    watchClient();
    // The head and the first frame go out without a deadline; every frame
    // after them has kStreamWriteTimeout.
    streamWrite(std::move(head), false);
  }

  // A read that learns when the client goes away. What the client sends
  // meanwhile is its next request (pipelined, or sent the moment the
  // stream ended): it is kept for after the stream, and the watch stops
  // there, as a client that waits for an answer sends nothing more. A
  // client gone after that is learnt from the next write that fails.
  void watchClient() {
    if (buf_.size() > 0) return;
    watching_ = true;
    stream_.async_read_some(net::buffer(drain_), [self = this->shared_from_this()](error_code ec, size_t n) {
      self->watching_ = false;
      if (!ec) {
        auto room = self->buf_.prepare(n);
        std::memcpy(room.data(), self->drain_, n);
        self->buf_.commit(n);
      }
      if (self->streamOver_) {
        if (ec) return self->close();
        return self->afterStream();
      }
      if (ec) {
        self->clientGone_ = true;
        self->wake_.cancel();
        return;
      }
      // Once the stream is ending, the next request's reading takes over.
      if (!self->finished_) self->watchClient();
    });
  }

  void streamWrite(std::string bytes, bool deadline = true) {
    out_ = std::move(bytes);
    if (deadline) {
      lowest().expires_after(l_->limits_.streamWrite);
    } else {
      lowest().expires_never();
    }
    net::async_write(stream_, net::buffer(out_), [self = this->shared_from_this()](error_code ec, size_t) {
      if (ec) {
        self->writeFailed_ = true;
        return self->finishStream();
      }
      self->events_->Delivered();
      self->streamStep();
    });
  }

  void streamStep() {
    if (finished_ || !events_) return;
    if (clientGone_ || closed_ || events_->Ended()) return finishStream();
    std::string event;
    if (events_->Next(event)) return streamWrite(chunk(event));
    auto now = std::chrono::steady_clock::now();
    if (now >= nextTick_) {
      nextTick_ += keepAlive_;
      if (nextTick_ <= now) nextTick_ = now + keepAlive_;
      return streamWrite(chunk(": ping\n\n"));
    }
    wake_.expires_at(nextTick_);
    wake_.async_wait([self = this->shared_from_this()](error_code) { self->streamStep(); });
  }

  void finishStream() {
    if (finished_) return;
    finished_ = true;
    events_->SetWaker(nullptr);
    events_->Finished();
    if (clientGone_ || writeFailed_ || closed_ || !chunked_) return close();
    out_ = "0\r\n\r\n";
    lowest().expires_after(l_->limits_.streamWrite);
    net::async_write(stream_, net::buffer(out_), [self = this->shared_from_this()](error_code ec, size_t) {
      if (ec || self->clientGone_ || self->broken_ || !self->parser_->keep_alive()) return self->close();
      self->keepAfterStream();
    });
  }

  // The stream's head let the client keep the connection, and a client
  // that does sends its next request on it: the connection waits for that
  // request as after any answer, instead of closing under it.
  void keepAfterStream() {
    out_ = std::string();
    events_.reset();
    finished_ = false;
    chunked_ = true;
    streamOver_ = true;
    l_->SetIdle(this);
    lowest().expires_after(l_->limits_.idle);
    // A read still under way brings the request's first bytes.
    if (!watching_) afterStream();
  }

  void afterStream() {
    streamOver_ = false;
    parser_.reset();
    readRequest(false);
  }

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

  // A request served on another thread (see handOff).
  std::atomic<int> phase_{kNone};
  // The hand-off a read belongs to; the loop's alone.
  uint64_t gen_ = 0;
  // When the answer went out; written before kAnswered.
  std::chrono::steady_clock::time_point answeredAt_;
  net::steady_timer idle_;
  bool idleArmed_ = false;
  bool readingWhileServed_ = false;  // the hand-off's read is under way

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
