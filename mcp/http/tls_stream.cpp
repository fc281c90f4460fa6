#include "mcp/http/tls_stream.h"

#include <algorithm>
#include <cerrno>

#include <boost/asio/ssl/error.hpp>
#include <sys/socket.h>

#include "mcp/http/tls.h"

namespace mcphttp::detail {

namespace net = boost::asio;
using error_code = boost::system::error_code;

// --- TimedSocket --------------------------------------------------------------

TimedSocket::TimedSocket(net::ip::tcp::socket s) : s_(std::make_shared<State>(std::move(s))) {}

void TimedSocket::close() {
  error_code ec;
  s_->socket.close(ec);
  s_->timer.cancel();
  s_->armedAt = Clock::time_point::max();
}

void TimedSocket::expires_at(Clock::time_point at) {
  if (!s_->rd.pending) s_->rd.deadline = at;
  if (!s_->wr.pending) s_->wr.deadline = at;
}

error_code TimedSocket::Begin(Dir d) {
  Direction& x = dir(d);
  if (s_->timedOut) return boost::beast::error::timeout;
  if (x.deadline != Clock::time_point::max() && x.deadline <= Clock::now()) {
    timeOut(*s_);
    return boost::beast::error::timeout;
  }
  x.pending = true;
  if (x.deadline == Clock::time_point::max()) return {};
  // One wait for the socket: moved earlier when a deadline comes sooner,
  // left as it is (and looked at again when it fires) when one goes later.
  if (x.deadline < s_->armedAt) arm(s_, x.deadline);
  return {};
}

error_code TimedSocket::Outcome(error_code ec) const {
  if (ec == net::error::operation_aborted && s_->timedOut) return boost::beast::error::timeout;
  return ec;
}

void TimedSocket::arm(const std::shared_ptr<State>& s, Clock::time_point at) {
  s->armedAt = at;
  s->timer.expires_at(at);
  s->timer.async_wait([weak = std::weak_ptr<State>(s)](error_code ec) {
    if (ec) return;  // moved, or the socket is gone
    if (auto s = weak.lock()) expired(s);
  });
}

void TimedSocket::expired(const std::shared_ptr<State>& s) {
  s->armedAt = Clock::time_point::max();
  auto now = Clock::now();
  auto next = Clock::time_point::max();
  for (Direction* x : {&s->rd, &s->wr}) {
    if (!x->pending) continue;
    if (x->deadline <= now) return timeOut(*s);
    next = std::min(next, x->deadline);
  }
  if (next != Clock::time_point::max()) arm(s, next);
}

void TimedSocket::timeOut(State& s) {
  s.timedOut = true;
  error_code ec;
  s.socket.close(ec);
}

// --- TLSSocketStream -------------------------------------------------------

namespace {

// OpenSSL's own socket BIO writes with write(2), which raises SIGPIPE on a
// connection the client reset; the process does not ignore that signal, so
// the record layer goes through send(2) with MSG_NOSIGNAL instead. The
// BIO's data is the socket: a socket closed (at a deadline) reads as no
// descriptor, and a number another connection was given since is never
// touched.
int bioWrite(BIO* b, const char* data, int size) {
  auto* socket = static_cast<net::ip::tcp::socket*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  ssize_t n = ::send(socket->native_handle(), data, static_cast<size_t>(size), MSG_NOSIGNAL);
  if (n >= 0) return static_cast<int>(n);
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(b);
  return -1;
}

int bioRead(BIO* b, char* out, int size) {
  auto* socket = static_cast<net::ip::tcp::socket*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  ssize_t n = ::recv(socket->native_handle(), out, static_cast<size_t>(size), 0);
  if (n > 0) return static_cast<int>(n);
  if (n == 0) {
    // The client's end without close_notify: OpenSSL reports a stream cut
    // short only when the BIO says so.
    BIO_set_flags(b, BIO_FLAGS_IN_EOF);
    return 0;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_read(b);
  return -1;
}

long bioCtrl(BIO* b, int cmd, long, void* out) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return BIO_test_flags(b, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
    case BIO_C_GET_FD: {
      int fd = static_cast<net::ip::tcp::socket*>(BIO_get_data(b))->native_handle();
      if (out) *static_cast<int*>(out) = fd;
      return fd;
    }
    default:
      return 0;
  }
}

int bioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

// Made once, and kept for the life of the process: every connection's BIO
// refers to it.
const BIO_METHOD* socketMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m =
        BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "connection socket");
    if (!m) return m;
    BIO_meth_set_write(m, bioWrite);
    BIO_meth_set_read(m, bioRead);
    BIO_meth_set_ctrl(m, bioCtrl);
    BIO_meth_set_create(m, bioCreate);
    return m;
  }();
  return method;
}

// What a failed step reports: the client's close_notify reads as the end
// of the stream, its leaving without one as a stream cut short (not of the
// SSL category, as with a connection reset), and anything else OpenSSL
// refused as an error of the SSL category.
error_code failure(int sslError, int sysError) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  switch (sslError) {
    case SSL_ERROR_ZERO_RETURN:
      return net::error::eof;
    case SSL_ERROR_SSL:
      if (ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING) return net::ssl::error::stream_truncated;
      return error_code(static_cast<int>(e), net::error::get_ssl_category());
    case SSL_ERROR_SYSCALL:
      if (e != 0) return error_code(static_cast<int>(e), net::error::get_ssl_category());
      if (sysError != 0) return error_code(sysError, boost::system::system_category());
      return net::ssl::error::stream_truncated;
    default:
      return net::ssl::error::unexpected_result;
  }
}

}  // namespace

TLSSocketStream::TLSSocketStream(net::ip::tcp::socket s, net::ssl::context& ctx)
    : sock_(std::move(s)), ssl_(SSL_new(ctx.native_handle())) {
  error_code ec;
  sock_.socket().non_blocking(true, ec);
  const BIO_METHOD* method = socketMethod();
  BIO* bio = method && ssl_ ? BIO_new(method) : nullptr;
  if (ec || !bio) {
    ssl_.reset();
    ERR_clear_error();
    return;
  }
  BIO_set_data(bio, &sock_.socket());
  SSL_set_bio(ssl_.get(), bio, bio);
  SSL_set_mode(ssl_.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // A record is read whole, with what follows it, in one call where the
  // socket holds it, not its header and its body apart.
  SSL_set_read_ahead(ssl_.get(), 1);
  SSL_set_accept_state(ssl_.get());
}

TLSSocketStream::Attempt TLSSocketStream::attempt(Step step, void* data, size_t size) {
  Attempt a;
  SSL* ssl = ssl_.get();
  if (!ssl) {
    a.ec = net::error::no_memory;
    return a;
  }
  ERR_clear_error();
  errno = 0;
  int r = 0;
  switch (step) {
    case kHandshake:
      inStep_ = true;
      stepFrom_ = SSL_get_state(ssl);
      stepNoted_ = false;
      r = SSL_do_handshake(ssl);
      inStep_ = false;
      break;
    case kRead:
      if (size == 0) return a;
      r = SSL_read_ex(ssl, data, size, &a.n);
      break;
    case kWrite:
      // As much as the socket takes now: a large answer goes out in one
      // step, record after record, until the socket is full.
      while (a.n < size) {
        size_t written = 0;
        r = SSL_write_ex(ssl, static_cast<char*>(data) + a.n, size - a.n, &written);
        if (r <= 0) break;
        a.n += written;
      }
      if (size == 0 || a.n > 0) {
        ERR_clear_error();
        return a;
      }
      break;
    case kShutdown:
      // Once to send close_notify, once more to read the client's.
      r = SSL_shutdown(ssl);
      if (r == 0) r = SSL_shutdown(ssl);
      break;
  }
  int sysError = errno;
  if (r > 0) return a;
  int sslError = SSL_get_error(ssl, r);
  if (sslError == SSL_ERROR_WANT_READ || sslError == SSL_ERROR_WANT_WRITE) {
    ERR_clear_error();
    a.done = false;
    a.n = 0;
    a.wait = sslError == SSL_ERROR_WANT_READ ? net::socket_base::wait_read : net::socket_base::wait_write;
    return a;
  }
  a.n = 0;
  a.ec = failure(sslError, sysError);
  return a;
}

void TLSSocketStream::OnHandshakeProgress(std::function<void()> progress) {
  progress_ = std::move(progress);
  if (!ssl_) return;
  SSL_set_app_data(ssl_.get(), this);
  SSL_set_info_callback(ssl_.get(), handshakeStep);
}

// OpenSSL calls this, among other times, each time the server's side of a
// handshake moves from one state to the next: past a message read, and
// before each message it writes. A state that differs from the step's
// first is a message of the client's read whole.
void TLSSocketStream::handshakeStep(const SSL* ssl, int where, int) {
  if ((where & SSL_CB_LOOP) == 0) return;
  auto* s = static_cast<TLSSocketStream*>(SSL_get_app_data(ssl));
  if (!s || !s->inStep_ || !s->progress_ || s->stepNoted_ || SSL_get_state(ssl) == s->stepFrom_) return;
  s->stepNoted_ = true;
  s->progress_();
}

void TLSSocketStream::NoteFailedHandshake(std::string_view remote, const error_code& ec) const {
  // An error of the SSL category carries OpenSSL's error code (see
  // failure above); any other is the socket's or the deadline's.
  unsigned long e = 0;
  if (ec.category() == net::error::get_ssl_category()) {
    e = static_cast<unsigned long>(static_cast<unsigned int>(ec.value()));
  }
  mcphttp::NoteFailedHandshake(ssl_.get(), remote, e);
}

}  // namespace mcphttp::detail
