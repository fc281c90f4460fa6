// Internal to listener.cpp: how a connection reads a request and writes
// its answer (see conn.h).
#pragma once

#include <boost/asio/write.hpp>

#include "internal/base/text.h"
#include "mcp/http/conn.h"
#include "mcp/http/wire.h"

namespace mcphttp::detail {

template <class Stream>
void Conn<Stream>::readRequest(bool first, bool listedIdle) {
  req_.Reset();
  req_.remoteAddr = remote_;
  req_.tls = tls_;
  req_.ssl = tlsState();
  resp_.Reset();
  admitted_ = false;
  broken_ = false;
  parser_.emplace(req_);
  if (!listedIdle) l_->Note(this, Event::kWaiting);
  headerStarted_ = first || buf_.size() > 0;
  if (!first && headerStarted_) {
    begun_ = std::chrono::steady_clock::now();
    arm(l_->limits_.header);
  } else if (!first) {
    lowest().expires_after(l_->limits_.idle);
  }
  parse();
}

template <class Stream>
void Conn<Stream>::readMore() {
  // What a read would find again (see readWhileServed).
  if (clientEnded_) return close();
  size_t room = buf_.max_size() - buf_.size();
  if (room == 0) return refuse(431, "431 Request Header Fields Too Large");
  // Part of a request came and more of its header is awaited: its client
  // is silent no more. (A header that comes whole is placed as it is
  // admitted, in one step.)
  if (parser_->got_some() && !parser_->is_header_done()) l_->Note(this, Event::kBegun);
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

template <class Stream>
void Conn<Stream>::parse() {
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

template <class Stream>
bool Conn<Stream>::header() {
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
    // A refused request is answered at once, and its connection closes
    // after the answer: its body is never read, and a client refused once
    // is not served again on it. An answer admission gives that is no
    // refusal (a cross-origin preflight's) keeps the connection. One that
    // ends goes first when room is made.
    bool ends = hasBody || resp_.status >= 400;
    if (ends) {
      l_->Note(this, Event::kRefused);
    } else {
      l_->Note(this, Event::kWorking);
    }
    respond(ends);
    return false;
  }
  // Placed once admission decided: a token holder's connection is never
  // listed as an outsider's with its request in hand.
  if (req_.admitted.caller) {
    l_->Note(this, Event::kVouched);
  } else {
    l_->Note(this, Event::kWorking);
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
    send("HTTP/1.1 100 Continue\r\n\r\n", [self = this->shared_from_this()](error_code ec) {
      if (ec) return self->close();
      self->arm(self->l_->limits_.body);
      self->parse();
    });
    return false;
  }
  return true;
}

template <class Stream>
void Conn<Stream>::complete(bool skipBody) {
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

template <class Stream>
void Conn<Stream>::refuse(int status, std::string_view text) {
  l_->Note(this, Event::kRefused);
  resp_ = Response{};
  TextError(resp_, status, text);
  parser_.reset();
  write(SerializeHead(resp_, 11, true, false, false) + resp_.WholeBody(), true);
}

template <class Stream>
void Conn<Stream>::respond(bool forceClose) {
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

template <class Stream>
typename Conn<Stream>::Answer Conn<Stream>::answerParts(bool keep) {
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

template <class Stream>
void Conn<Stream>::write(std::string bytes, bool closeAfter) {
  send(std::move(bytes), [self = this->shared_from_this(), closeAfter](error_code ec) {
    self->out_ = std::string();
    if (ec) return self->close();
    if (closeAfter) return self->closeAfterAnswer();
    self->parser_.reset();
    self->readRequest(false);
  });
}

// Nothing more is read while an answer is written: a client that does not
// read its answers stops being read, and what it made the connection hold
// is one answer beside what the socket takes.
template <class Stream>
template <class Then>
void Conn<Stream>::send(std::string bytes, Then then) {
  out_ = std::move(bytes);
  sendFrom(0, std::move(then));
}

template <class Stream>
template <class Then>
void Conn<Stream>::sendFrom(size_t at, Then then) {
  lowest().expires_after(l_->limits_.write.count() > 0 ? l_->limits_.write : kWriteTimeout);
  stream_.async_write_some(
      net::buffer(out_.data() + at, out_.size() - at),
      [self = this->shared_from_this(), at, then = std::move(then)](error_code ec, size_t n) mutable {
        if (!ec && at + n < self->out_.size()) return self->sendFrom(at + n, std::move(then));
        then(ec);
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
template <class Stream>
void Conn<Stream>::closeAfterAnswer() {
  drainUntil_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  lowest().expires_at(drainUntil_);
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

template <class Stream>
void Conn<Stream>::shutWriteAndDrain() {
  error_code ec;
  lowest().socket().shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return close();
  finSent_ = true;
  drain();
}

// The drain's end is checked at each read too: a client that keeps sending
// has its reads done before the deadline's wait is looked at.
template <class Stream>
void Conn<Stream>::drain() {
  lowest().async_read_some(net::buffer(drain_), [self = this->shared_from_this()](error_code ec, size_t) {
    if (ec || std::chrono::steady_clock::now() >= self->drainUntil_) return self->close();
    self->drain();
  });
}

}  // namespace mcphttp::detail
