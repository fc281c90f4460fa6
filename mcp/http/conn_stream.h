// Internal to listener.cpp: the event stream a handler opened, served on
// the connection until it ends (see conn.h).
#pragma once

#include <cstring>
#include <string>

#include <boost/asio/write.hpp>

#include "mcp/http/conn.h"
#include "mcp/http/wire.h"

namespace mcphttp::detail {

// An event over HTTP/1.1 goes out as a chunk; over HTTP/1.0 the stream's
// end is the connection's.
template <class Stream>
std::string Conn<Stream>::chunk(std::string_view text) const {
  return chunked_ ? Chunk(text) : std::string(text);
}

template <class Stream>
void Conn<Stream>::startStream(int version) {
  l_->Note(this, Event::kHeld);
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
  // The head and the first frame go out as an answer does, each step with
  // the write limit; every frame after them has kStreamWriteTimeout whole.
  streamWrite(std::move(head), false);
}

// A read that learns when the client goes away. What the client sends
// meanwhile is its next request (pipelined, or sent the moment the
// stream ended): it is kept for after the stream, and the watch stops
// there, as a client that waits for an answer sends nothing more. A
// client gone after that is learnt from the next write that fails.
template <class Stream>
void Conn<Stream>::watchClient() {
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

template <class Stream>
void Conn<Stream>::streamWrite(std::string bytes, bool frame) {
  auto then = [self = this->shared_from_this()](error_code ec, size_t = 0) {
    if (ec) {
      self->writeFailed_ = true;
      return self->finishStream();
    }
    self->events_->Delivered();
    self->streamStep();
  };
  if (!frame) return send(std::move(bytes), std::move(then));
  out_ = std::move(bytes);
  lowest().expires_after(l_->limits_.streamWrite);
  net::async_write(stream_, net::buffer(out_), std::move(then));
}

template <class Stream>
void Conn<Stream>::streamStep() {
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

template <class Stream>
void Conn<Stream>::finishStream() {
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
template <class Stream>
void Conn<Stream>::keepAfterStream() {
  out_ = std::string();
  events_.reset();
  finished_ = false;
  chunked_ = true;
  streamOver_ = true;
  l_->Note(this, Event::kWaiting);
  lowest().expires_after(l_->limits_.idle);
  // A read still under way brings the request's first bytes.
  if (!watching_) afterStream();
}

template <class Stream>
void Conn<Stream>::afterStream() {
  streamOver_ = false;
  parser_.reset();
  readRequest(false);
}

}  // namespace mcphttp::detail
