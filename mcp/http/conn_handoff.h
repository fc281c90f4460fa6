// Internal to listener.cpp: a request a thread of the handler's own serves
// (see conn.h).
//
// While that thread serves a request, the loop already reads the client's
// next bytes into the buffer (without parsing them: the request and the
// answer belong to the other thread until it is done). Over plain TCP that
// thread sends a whole answer itself when the socket takes all of it at
// once, and the connection goes on on its loop when the client's next
// request comes: between the call and the next request the loop has
// nothing to do and is not woken. Any other answer (over TLS, an event
// stream, one that closes the connection, one the socket takes only part
// of) is written by the loop.
//
// Who goes on is settled by phase_: the loop's read ending first while the
// answer is made (kServing to kReadable) leaves it to the other thread to
// hand the connection back; the answer sent first (kServing to kAnswered)
// leaves it to the loop's read.
#pragma once

#include <sys/uio.h>

#include "mcp/http/conn.h"

namespace mcphttp::detail {

// On the loop, as the request is handed off.
template <class Stream>
void Conn<Stream>::handOff() {
  l_->Note(this, Event::kHeld);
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
    lowest().socket().async_read_some(buf_.prepare(std::min(room, kReadChunk)),
                                      [self = this->shared_from_this(), gen = gen_](error_code ec, size_t n) {
                                        self->readWhileServed(gen, ec, n);
                                      });
  }
}

// On the loop: the read begun at the hand-off ended.
template <class Stream>
void Conn<Stream>::readWhileServed(uint64_t gen, error_code ec, size_t n) {
  readingWhileServed_ = false;
  if (closed_) return;
  // Bytes read are kept even when the loop took the answer over since:
  // the buffer was not touched in between, and they are the client's. So
  // is its end: the event loop takes a read that found the end for a
  // drained socket and would wait for news before reading again, and an
  // end that was read raises none, so the next read would wait for good,
  // the connection left half closed. The next read closes it instead.
  if (!ec) {
    buf_.commit(n);
  } else if (ec != net::error::operation_aborted) {
    clientEnded_ = true;
  }
  if (gen != gen_) return;
  int expected = kServing;
  if (phase_.compare_exchange_strong(expected, kReadable, std::memory_order_acq_rel)) return;
  // The answer is out; the next request's reading takes what the read
  // found (bytes, or the client's leaving).
  goOn();
}

// Any thread, once: the handler made the answer whole.
template <class Stream>
void Conn<Stream>::resumed() {
  if constexpr (!std::is_same_v<Stream, TLSStream>) {
    if (sendHere()) return;
  }
  net::post(stream_.get_executor(), [self = this->shared_from_this()] { self->respondOnLoop(); });
}

// On the handler's thread: sends the whole answer when the socket takes it
// at once. False, with nothing sent, when the loop is to write it; a
// part sent leaves the rest to the loop.
template <class Stream>
bool Conn<Stream>::sendHere() {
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
  l_->Note(this, Event::kWaiting);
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
template <class Stream>
void Conn<Stream>::goOn() {
  phase_.store(kNone, std::memory_order_relaxed);
  ++gen_;
  readRequest(false, true);
}

// On the loop: takes the answer over from the hand-off; the read begun
// then stops (what it read is kept).
template <class Stream>
void Conn<Stream>::takeOver() {
  phase_.store(kNone, std::memory_order_relaxed);
  ++gen_;
  if constexpr (!std::is_same_v<Stream, TLSStream>) {
    error_code ec;
    lowest().socket().cancel(ec);
  }
}

template <class Stream>
void Conn<Stream>::respondOnLoop() {
  takeOver();
  l_->Note(this, Event::kWorking);
  respond(broken_);
}

// The rest of an answer the socket took only part of: its request's
// memory went back with the part sent.
template <class Stream>
void Conn<Stream>::writeRestOnLoop() {
  takeOver();
  l_->Note(this, Event::kWorking);
  write(std::move(out_), false);
}

template <class Stream>
void Conn<Stream>::abandoned() {
  takeOver();
  close();
}

// A connection whose answer went out from another thread waits for its
// next request at most kIdleTimeout, counted from the answer. One timer
// a connection, armed at a hand-off unless it already runs and checked
// when it fires: a call neither sets it again nor cancels it.
template <class Stream>
void Conn<Stream>::armIdle(std::chrono::steady_clock::time_point at) {
  if (idleArmed_) return;
  idleArmed_ = true;
  if (at == std::chrono::steady_clock::time_point{}) at = std::chrono::steady_clock::now() + l_->limits_.idle;
  idle_.expires_at(at);
  idle_.async_wait([self = this->shared_from_this()](error_code ec) { self->idleCheck(ec); });
}

template <class Stream>
void Conn<Stream>::idleCheck(error_code ec) {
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

}  // namespace mcphttp::detail
