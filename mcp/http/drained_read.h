// The read a plain connection makes of its client's next request while a
// tool serves the current one, told to say when it has drained the socket.
//
// The event loop tries a new read at once before it waits for the socket,
// unless the last read drained it; and it counts a read as draining only
// when it returns no bytes. At a hand-off that try always finds nothing,
// since the client is waiting for its answer: one system call a request for
// nothing. A stream socket's read that fills less of the room it was given
// than it could has emptied what the kernel held just as surely, and the
// loop then waits for the socket's next readiness, which every byte
// arriving after the read raises (the loop waits edge-triggered on Linux).
// A read into a DrainedReadBuffer counts a short read as draining. A read
// that returns no bytes at all is the client's end (or an error), not a
// drained socket: the end raised its readiness once, already, and a read
// that then waited for the next readiness would wait for good, with the
// connection left half closed. The next read must find the end at once.
// Where the loop waits another way (kqueue, which tries every read at once
// and looks at no mark), the buffer is an ordinary one and its read the
// loop's own, whatever the Boost.
//
// Under epoll this names the loop's own operation type, as Boost 1.81
// defines it, the version it was written and tested against: the check
// below stops the build on any other, since the loop's own read there
// marks the client's end as a drained socket, and a client that leaves
// after its answer would be held open until its idle time ran out. Bring
// it to another Boost only after reading that version's
// reactive_socket_recv_op_base and epoll_reactor.
#pragma once

// basic_socket before the operation's header, which uses socket_base
// without including it.
#include <boost/asio/basic_socket.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/detail/reactive_socket_recv_op.hpp>
#include <boost/version.hpp>

namespace mcphttp {

// One buffer for a read whose short return means the socket is drained.
struct DrainedReadBuffer : boost::asio::mutable_buffer {
  explicit DrainedReadBuffer(boost::asio::mutable_buffer b) : boost::asio::mutable_buffer(b) {}
};

}  // namespace mcphttp

#if defined(BOOST_ASIO_HAS_EPOLL)
static_assert(BOOST_VERSION / 100 == 1081,
              "drained_read.h follows Boost 1.81's reactive_socket_recv_op_base under epoll; check it "
              "against this Boost");

namespace boost::asio::detail {

template <>
class reactive_socket_recv_op_base<mcphttp::DrainedReadBuffer> : public reactor_op {
 public:
  reactive_socket_recv_op_base(const boost::system::error_code& success_ec, socket_type socket,
                               socket_ops::state_type state, const mcphttp::DrainedReadBuffer& buffer,
                               socket_base::message_flags flags, func_type complete_func)
      : reactor_op(success_ec, &reactive_socket_recv_op_base::do_perform, complete_func),
        socket_(socket),
        state_(state),
        buffer_(buffer),
        flags_(flags) {}

  static status do_perform(reactor_op* base) {
    auto* o = static_cast<reactive_socket_recv_op_base*>(base);
    const bool stream = (o->state_ & socket_ops::stream_oriented) != 0;
    if (!socket_ops::non_blocking_recv1(o->socket_, o->buffer_.data(), o->buffer_.size(), o->flags_, stream,
                                        o->ec_, o->bytes_transferred_)) {
      return not_done;
    }
    // A short read leaves nothing to read until the socket's next edge; the
    // end of the stream stays to be read again.
    if (stream && o->bytes_transferred_ > 0 && o->bytes_transferred_ < o->buffer_.size())
      return done_and_exhausted;
    return done;
  }

 private:
  socket_type socket_;
  socket_ops::state_type state_;
  mcphttp::DrainedReadBuffer buffer_;
  socket_base::message_flags flags_;
};

}  // namespace boost::asio::detail
#endif  // BOOST_ASIO_HAS_EPOLL
