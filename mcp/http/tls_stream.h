// Internal to the listener: the stream under every TLS connection.
// OpenSSL reads and writes the socket itself, and the event loop is waited
// on only when OpenSSL finds the socket empty or full: no buffer of ours
// sits between the socket and the record layer, and no operation of the
// loop carries each record in or out.
//
// The connection drives it as it drives the plain stream: one read and one
// write may be under way at once (an event stream writes while it watches
// for the client's leaving), each with the deadline of its direction.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>

#include "internal/ossl/ossl.h"

namespace mcphttp::detail {

// A connection's socket with a deadline for each direction. An operation
// keeps the deadline its direction had when it began: setting one leaves a
// direction whose operation is under way as it is. A deadline reached
// closes the socket, and what is under way fails with
// boost::beast::error::timeout.
class TimedSocket {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;
  using Clock = std::chrono::steady_clock;
  enum Dir { kRead, kWrite };

  explicit TimedSocket(boost::asio::ip::tcp::socket s);

  executor_type get_executor() { return s_->socket.get_executor(); }
  boost::asio::ip::tcp::socket& socket() { return s_->socket; }
  void close();
  void expires_at(Clock::time_point at);
  void expires_after(Clock::duration d) { expires_at(Clock::now() + d); }
  void expires_never() { expires_at(Clock::time_point::max()); }

  // Bytes straight off the socket, below any TLS: what a client still
  // sends once the connection's answer is over is read and dropped.
  template <class Buffers, class Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    if (auto ec = Begin(kRead)) {
      return boost::asio::post(s_->socket.get_executor(),
                               [h = std::forward<Handler>(handler), ec]() mutable { h(ec, 0); });
    }
    s_->socket.async_read_some(
        buffers, [this, h = std::forward<Handler>(handler)](boost::system::error_code ec, size_t n) mutable {
          End(kRead);
          h(Outcome(ec), n);
        });
  }

  // An operation of direction d begins: a timeout when its deadline has
  // passed already, or an earlier one closed the socket.
  boost::system::error_code Begin(Dir d);
  void End(Dir d) { dir(d).pending = false; }
  // A wait's failure as the operation reports it: cancelled by the
  // deadline reads as a timeout.
  boost::system::error_code Outcome(boost::system::error_code ec) const;

 private:
  struct Direction {
    bool pending = false;
    Clock::time_point deadline = Clock::time_point::max();
  };
  // Apart from the socket's owner: the deadline's wait holds it weakly, as
  // it may complete after the connection is gone.
  struct State {
    explicit State(boost::asio::ip::tcp::socket s) : socket(std::move(s)), timer(socket.get_executor()) {}
    boost::asio::ip::tcp::socket socket;
    boost::asio::steady_timer timer;
    Direction rd, wr;
    Clock::time_point armedAt = Clock::time_point::max();
    bool timedOut = false;
  };
  Direction& dir(Dir d) { return d == kRead ? s_->rd : s_->wr; }
  static void arm(const std::shared_ptr<State>& s, Clock::time_point at);
  static void expired(const std::shared_ptr<State>& s);
  static void timeOut(State& s);

  std::shared_ptr<State> s_;
};

class TLSSocketStream {
 public:
  using executor_type = TimedSocket::executor_type;

  // The socket is made non-blocking: OpenSSL reads and writes it from the
  // event loop's thread. Without an SSL object (out of memory) every
  // operation fails.
  TLSSocketStream(boost::asio::ip::tcp::socket s, boost::asio::ssl::context& ctx);

  executor_type get_executor() { return sock_.get_executor(); }
  TimedSocket& next_layer() { return sock_; }
  SSL* native_handle() { return ssl_.get(); }

  // Called on the loop's thread as the handshake reads the client's
  // messages, before anything is written in answer to them: once for each
  // step that read a whole message (a client that trickles its bytes makes
  // none), the step that reads its last one (its Finished) included. Set
  // before the handshake, once the stream has its place: the connection's
  // own.
  void OnHandshakeProgress(std::function<void()> progress);
  template <class Handler>
  void async_handshake(boost::asio::ssl::stream_base::handshake_type, Handler&& handler) {
    start(kHandshake, nullptr, 0, withoutCount(std::forward<Handler>(handler)));
  }
  // Logs, once per episode, why the handshake with remote ("host:port")
  // failed with ec: a refused client certificate, or what OpenSSL ended it
  // for. A client that left or timed out leaves no line.
  void NoteFailedHandshake(std::string_view remote, const boost::system::error_code& ec) const;
  template <class Buffers, class Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    boost::asio::mutable_buffer b = first(buffers);
    start(kRead, b.data(), b.size(), std::forward<Handler>(handler));
  }
  template <class Buffers, class Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    boost::asio::const_buffer b = first(buffers);
    start(kWrite, const_cast<void*>(b.data()), b.size(), std::forward<Handler>(handler));
  }
  // Sends close_notify and waits for the client's: an error of the SSL
  // category when the client sent anything else first, a
  // stream_truncated one when it left without it.
  template <class Handler>
  void async_shutdown(Handler&& handler) {
    start(kShutdown, nullptr, 0, withoutCount(std::forward<Handler>(handler)));
  }

 private:
  enum Step { kHandshake, kRead, kWrite, kShutdown };
  // One try at a step: done (with its outcome), or to be tried again once
  // the socket is ready for `wait`.
  struct Attempt {
    bool done = true;
    boost::system::error_code ec;
    size_t n = 0;
    boost::asio::socket_base::wait_type wait = boost::asio::socket_base::wait_read;
  };
  Attempt attempt(Step step, void* data, size_t size);
  static void handshakeStep(const SSL* ssl, int where, int ret);

  template <class Handler>
  static auto withoutCount(Handler&& h) {
    return [h = std::forward<Handler>(h)](boost::system::error_code ec, size_t) mutable { h(ec); };
  }

  template <class Buffers>
  static auto first(const Buffers& buffers) {
    auto it = boost::asio::buffer_sequence_begin(buffers);
    auto end = boost::asio::buffer_sequence_end(buffers);
    for (; it != end; ++it) {
      if (it->size() > 0) return *it;
    }
    return std::decay_t<decltype(*it)>();
  }

  template <class Handler>
  struct Op {
    TLSSocketStream* s;
    Step step;
    void* data;
    size_t size;
    Handler h;

    TimedSocket::Dir dir() const { return step == kWrite ? TimedSocket::kWrite : TimedSocket::kRead; }
    void run(bool atStart) {
      TLSSocketStream* stream = s;
      Attempt a = stream->attempt(step, data, size);
      if (!a.done) {
        stream->sock_.socket().async_wait(a.wait, std::move(*this));
        return;
      }
      stream->sock_.End(dir());
      if (!atStart) return h(a.ec, a.n);
      // An outcome found at once is handed over inside the caller's own
      // call: an answer's close_notify then follows the answer with no turn
      // of the loop between. A chain of them (a pipeline answered from
      // bytes read already) takes a turn of the loop now and then, so the
      // stack stays bounded.
      if (stream->nested_ < kMaxNested) {
        ++stream->nested_;
        h(a.ec, a.n);
        --stream->nested_;
        return;
      }
      boost::asio::post(stream->get_executor(),
                        [h = std::move(h), ec = a.ec, n = a.n]() mutable { h(ec, n); });
    }
    void operator()(boost::system::error_code ec) {
      if (ec) {
        s->sock_.End(dir());
        return h(s->sock_.Outcome(ec), 0);
      }
      run(false);
    }
  };

  template <class Handler>
  void start(Step step, void* data, size_t size, Handler&& handler) {
    Op<std::decay_t<Handler>> op{this, step, data, size, std::forward<Handler>(handler)};
    if (auto ec = sock_.Begin(op.dir())) {
      return boost::asio::post(get_executor(), [h = std::move(op.h), ec]() mutable { h(ec, 0); });
    }
    op.run(true);
  }

  static constexpr int kMaxNested = 4;

  TimedSocket sock_;
  ossl::SSLPtr ssl_;
  int nested_ = 0;  // outcomes being handed over inside their callers' calls
  // The handshake's progress, told of by handshakeStep during a step.
  std::function<void()> progress_;
  bool inStep_ = false;
  OSSL_HANDSHAKE_STATE stepFrom_ = TLS_ST_BEFORE;  // the handshake's state as the step began
  bool stepNoted_ = false;
};

}  // namespace mcphttp::detail
