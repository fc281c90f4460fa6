// Internal to listener.cpp: one connection, on its own strand. It reads a
// request (a fresh parser each time), runs the handler's admission on the
// header, reads the body the handler keeps, has the handler serve it, and
// writes the answer or serves the event stream the handler opened. Writes
// never overlap; no lock is held across any of it.
#pragma once

#include <chrono>
#include <string>
#include <type_traits>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <sys/socket.h>

#include "internal/base/text.h"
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

template <class Stream>
class Conn : public ConnBase, public std::enable_shared_from_this<Conn<Stream>> {
 public:
  Conn(ListenerImpl* l, Stream stream, std::string remote, bool tls)
      : l_(l),
        stream_(std::move(stream)),
        remote_(std::move(remote)),
        tls_(tls),
        wake_(stream_.get_executor()) {
    fd_ = beast::get_lowest_layer(stream_).socket().native_handle();
    buf_.max_size(kMaxHeaderBytes + 65536);
  }
  ~Conn() override { l_->Unregister(this); }

  void Start() {
    if (!l_->Register(this)) return close();
    if constexpr (std::is_same_v<Stream, TLSStream>) {
      lowest().expires_after(kHeaderTimeout);
      stream_.async_handshake(ssl::stream_base::server, [self = this->shared_from_this()](error_code ec) {
        if (ec) return self->close();
        self->readRequest(true);
      });
    } else {
      readRequest(true);
    }
  }

  void Abort() override { ::shutdown(fd_, SHUT_RDWR); }

 private:
  auto& lowest() { return beast::get_lowest_layer(stream_); }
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

  // A new request: the first of a connection has kHeaderTimeout from now;
  // a later one waits for the client without limit, and the header time-out
  // starts with its first bytes.
  void readRequest(bool first) {
    req_ = Request{};
    req_.remoteAddr = remote_;
    req_.tls = tls_;
    req_.ssl = tlsState();
    resp_ = Response{};
    admitted_ = false;
    parser_.emplace(req_);
    headerStarted_ = first || buf_.size() > 0;
    if (headerStarted_) {
      lowest().expires_after(kHeaderTimeout);
    } else {
      lowest().expires_never();
    }
    parse();
  }

  void readMore() {
    size_t room = buf_.max_size() - buf_.size();
    if (room == 0) return refuse(431, "431 Request Header Fields Too Large");
    stream_.async_read_some(buf_.prepare(std::min<size_t>(room, 65536)),
                            [self = this->shared_from_this()](error_code ec, size_t n) {
                              if (ec) return self->close();
                              self->buf_.commit(n);
                              if (!self->headerStarted_) {
                                self->headerStarted_ = true;
                                self->lowest().expires_after(kHeaderTimeout);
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
        return complete(true);
      }
      if (ec) return refuse(400, "400 Bad Request");
      if (!headerDone && parser_->is_header_done() && !header()) return;
    }
  }

  // The header is whole: admission decides how much body is kept. Returns
  // false when it answered or paused the request itself.
  bool header() {
    lowest().expires_never();
    parser_->eager(true);
    if (!SplitTarget(parser_->Target(), req_.path, req_.rawQuery)) {
      refuse(400, "400 Bad Request");
      return false;
    }
    admitted_ = handler().Admit(req_, resp_);
    size_t keep = admitted_ ? handler().BodyLimit(req_) : 0;
    parser_->SetBodyLimit(keep);
    bool hasBody = parser_->chunked() || parser_->content_length().value_or(0) > 0;
    if (hasBody && HeaderNameEqual(base::TrimSpace(req_.Header("Expect")), "100-continue")) {
      if (keep == 0) {
        // The body is not wanted: answer without inviting it, and close.
        respond(true);
        return false;
      }
      out_ = "HTTP/1.1 100 Continue\r\n\r\n";
      net::async_write(stream_, net::buffer(out_), [self = this->shared_from_this()](error_code ec, size_t) {
        if (ec) return self->close();
        self->parse();
      });
      return false;
    }
    return true;
  }

  void complete(bool broken = false) {
    req_.bodyCut = parser_->Cut();
    if (admitted_) {
      l_->Enter();
      handler().Serve(req_, resp_);
      l_->Leave();
    }
    respond(broken || parser_->Cut());
  }

  void refuse(int status, std::string_view text) {
    resp_ = Response{};
    TextError(resp_, status, text);
    parser_.reset();
    write(SerializeHead(resp_, 11, true, false, false) + resp_.body, true);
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
    std::string out = SerializeHead(resp_, version, !keep, false, keep && version == 10);
    bool bodyAllowed = resp_.status >= 200 && resp_.status != 204 && resp_.status != 304;
    if (!head && bodyAllowed) out += resp_.body;
    write(std::move(out), !keep);
  }

  void write(std::string bytes, bool closeAfter) {
    out_ = std::move(bytes);
    net::async_write(stream_, net::buffer(out_),
                     [self = this->shared_from_this(), closeAfter](error_code ec, size_t) {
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
  void closeAfterAnswer() {
    error_code ec;
    lowest().socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return close();
    lowest().expires_after(std::chrono::milliseconds(500));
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
    // Out of the set first: Abort must never touch a descriptor number that
    // a new connection may already have been given.
    l_->Unregister(this);
    error_code ec;
    lowest().socket().shutdown(tcp::socket::shutdown_send, ec);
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
    lowest().expires_never();
    watchClient();
    streamWrite(std::move(head));
  }

  // A read that only ends when the client goes away (or sends what it
  // should not); its bytes are thrown away.
  void watchClient() {
    stream_.async_read_some(buf_.prepare(512), [self = this->shared_from_this()](error_code ec, size_t n) {
      if (ec) {
        self->clientGone_ = true;
        self->wake_.cancel();
        return;
      }
      self->buf_.commit(n);
      self->buf_.consume(self->buf_.size());
      self->watchClient();
    });
  }

  void streamWrite(std::string bytes) {
    out_ = std::move(bytes);
    lowest().expires_after(kStreamWriteTimeout);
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
    if (finished_) return;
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
    lowest().expires_after(kStreamWriteTimeout);
    net::async_write(stream_, net::buffer(out_),
                     [self = this->shared_from_this()](error_code, size_t) { self->close(); });
  }

  ListenerImpl* l_;
  Stream stream_;
  std::string remote_;
  bool tls_;
  int fd_ = -1;
  beast::flat_buffer buf_;
  std::string out_;
  char drain_[4096];

  Request req_;
  Response resp_;
  std::optional<RequestParser> parser_;
  bool admitted_ = false;
  bool headerStarted_ = false;
  bool closed_ = false;

  std::shared_ptr<EventSource> events_;
  net::steady_timer wake_;
  std::chrono::nanoseconds keepAlive_{};
  std::chrono::steady_clock::time_point nextTick_;
  bool chunked_ = true;
  bool clientGone_ = false;
  bool writeFailed_ = false;
  bool finished_ = false;
};

}  // namespace mcphttp::detail
