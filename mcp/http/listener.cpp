// The listener. This is the one translation unit that uses Asio and Beast
// (besides asio_impl.cpp, which compiles their sources once).
#include "mcp/http/listener.h"

#include <algorithm>
#include <fcntl.h>
#include <thread>
#include <type_traits>

#include <boost/asio/ip/v6_only.hpp>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>

#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/netaddr/netaddr.h"
#include "mcp/http/conn.h"
#include "mcp/http/conn_handoff.h"
#include "mcp/http/conn_read.h"
#include "mcp/http/conn_stream.h"
#include "mcp/http/memory.h"
#include "mcp/http/processors.h"
#include "mcp/http/tls.h"

namespace mcphttp {

const base::Error ErrServerClosed = base::Error::New("mcp: server closed");

namespace detail {

namespace {

// How many network threads serve connections: the processors this process
// may run on, between 2 and 8. They never run a handler's slow work, so the
// number never grows.
int networkThreads() {
  int n = UsableProcessors();
  if (n <= 0) n = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(n, 2, 8);
}

// Keep-alive probes end a connection whose client vanished without a word
// (15 seconds idle, then every 15 seconds). They are set on the listening
// socket: Linux and FreeBSD both hand these options on to every accepted
// connection, which then costs no system call for them (a full handshake
// is short enough that four calls show in its rate).
void tuneListener(tcp::acceptor& a) {
  error_code ec;
  a.set_option(tcp::no_delay(true), ec);
  a.set_option(net::socket_base::keep_alive(true), ec);
  int secs = 15;
  int fd = a.native_handle();
#ifdef TCP_KEEPIDLE
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
#endif
#ifdef TCP_KEEPINTVL
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
#endif
}

// What a connection's client leaves unread is bounded: the system holds at
// most this much of its answers (Linux counts its own bookkeeping in it,
// and takes twice the figure), and a larger answer goes out as the client
// reads it. Left to itself the system lets a connection whose client reads
// nothing hold megabytes, and a pipeline of small requests answered into
// them costs the server the work of thousands of answers nobody reads.
constexpr int kSendBuffer = 128 * 1024;

void boundSendBuffer(int fd) {
  int size = kSendBuffer;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

base::Error systemError(const error_code& ec, std::string context) {
  if (ec.category() == boost::system::system_category()) return base::Error::FromErrno(ec.value(), context);
  return base::Fail("{}: {}", context, ec.message());
}

// "host:port" of an endpoint, with brackets around an IPv6 host.
std::string EndpointString(const tcp::endpoint& ep) {
  std::string host = ep.address().to_string();
  if (ep.address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

}  // namespace

namespace {

using Loop = ListenerImpl::Loop;

// The accept chain borrows the listener: a handler waiting in the context
// must not keep alive the context that holds it.
void accept(ListenerImpl* l, Loop* loop, std::chrono::milliseconds backoff);

void onAccept(ListenerImpl* l, Loop* loop, error_code ec, tcp::socket socket, std::chrono::milliseconds backoff) {
  if (ec) {
    {
      std::lock_guard lock(l->connMu_);
      if (l->closed_ || !loop->acceptor.is_open() || ec == net::error::operation_aborted) return;
    }
    // Running out of descriptors or memory passes: wait, then accept again.
    // One line tells of a run of failures from every loop, not one line
    // each, and one more of its end.
    using std::chrono::milliseconds;
    backoff = backoff.count() == 0 ? milliseconds(5) : std::min(backoff * 2, milliseconds(1000));
    l->AcceptFailed(ec);
    loop->acceptRetry->expires_after(backoff);
    loop->acceptRetry->async_wait([l, loop, backoff](error_code) { accept(l, loop, backoff); });
    return;
  }
  ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
  boundSendBuffer(socket.native_handle());
  std::string remote = EndpointString(loop->peer);
  if (loop->tls) {
    auto c = std::make_shared<Conn<TLSStream>>(l, TLSStream(std::move(socket), *loop->tls), std::move(remote),
                                               true);
    c->place_ = std::move(loop->ready);
    c->Start();
  } else {
    auto c = std::make_shared<Conn<PlainStream>>(l, PlainStream(std::move(socket)), std::move(remote), false);
    c->place_ = std::move(loop->ready);
    c->Start();
  }
  accept(l, loop, std::chrono::milliseconds(0));
}

// The budget has no place for another connection: one waiting in the
// system's queue is let in by closing others of this listener, as room.h
// says, and waits there meanwhile; none is closed while nobody waits.
void waitForRoom(ListenerImpl* l, Loop* loop, std::chrono::milliseconds backoff) {
  loop->acceptor.async_wait(tcp::acceptor::wait_read, [l, loop, backoff](error_code ec) {
    {
      std::lock_guard lock(l->connMu_);
      if (l->closed_ || !loop->acceptor.is_open()) return;
    }
    if (!ec) {
      loop->ready = l->budget_->Take(l->use_);
      if (loop->ready) return accept(l, loop, backoff);
      l->MakeRoom();
    }
    loop->acceptRetry->expires_after(kRoomRetry);
    loop->acceptRetry->async_wait([l, loop, backoff](error_code e) {
      if (!e) accept(l, loop, backoff);
    });
  });
}

void accept(ListenerImpl* l, Loop* loop, std::chrono::milliseconds backoff) {
  if (!loop->ready) loop->ready = l->budget_->Take(l->use_);
  if (!loop->ready) return waitForRoom(l, loop, backoff);
  if (!l->RoomToAccept()) {
    // Connections closed to make room still hold their descriptors: new
    // ones wait in the system's queue, not refused, until they are gone.
    loop->acceptRetry->expires_after(kRoomRetry);
    loop->acceptRetry->async_wait([l, loop, backoff](error_code ec) {
      if (!ec) accept(l, loop, backoff);
    });
    return;
  }
  // A connection needs no strand: all of it runs on its loop's one thread.
  loop->acceptor.async_accept(loop->ioc, loop->peer, [l, loop, backoff](error_code ec, tcp::socket s) {
    onAccept(l, loop, ec, std::move(s), backoff);
  });
}

// Memory that closed connections gave back to the allocator is handed on
// to the system every few seconds, when any closed.
void trimLater(ListenerImpl* l) {
  l->trimTimer_->expires_after(std::chrono::seconds(5));
  l->trimTimer_->async_wait([l](error_code ec) {
    if (ec) return;
    if (l->closedSinceTrim_.exchange(0, std::memory_order_relaxed) > 0) ReturnFreeMemory();
    trimLater(l);
  });
}

// One network thread.
void runThread(std::shared_ptr<ListenerImpl> l, Loop* loop, std::shared_ptr<Handler> keep) {
  loop->ioc.run();
  std::shared_ptr<ListenerImpl::ThreadCount> count = l->threads_;
  keep.reset();
  l.reset();
  std::lock_guard lock(count->mu);
  --count->running;
  count->cv.notify_all();
}

// How many connections may be open at once: as many as the process's
// descriptor budget gives this listener (it keeps a reserve for everything
// else the process opens: files, the audit trail, commands a tool runs),
// or fewer when the listener is set to.
void connectionBound(ListenerImpl* l, const Limits& limits) {
  l->budget_ = limits.budget ? limits.budget : &fdbudget::Process();
  l->use_ = limits.use;
  l->reserve_ = l->budget_->reserve();
  l->bound_ = limits.maxConnections > 0 ? limits.maxConnections : l->budget_->limit();
}

// Opens a listening socket on ep (every IPv4 interface in place of every
// interface when there is no IPv6).
base::Error openListener(tcp::acceptor& a, tcp::endpoint& ep, bool anyHost, const std::string& addr) {
  error_code ec;
  a.open(ep.protocol(), ec);
  if (ec && anyHost) {
    ep = tcp::endpoint(tcp::v4(), ep.port());
    a.open(ep.protocol(), ec);
  }
  if (ec) return systemError(ec, fmt::format("listen tcp {}: socket", addr));
  ::fcntl(a.native_handle(), F_SETFD, FD_CLOEXEC);
  a.set_option(net::socket_base::reuse_address(true), ec);
  if (ep.address().is_v6()) a.set_option(net::ip::v6_only(false), ec);
  tuneListener(a);
  a.bind(ep, ec);
  if (ec) return systemError(ec, fmt::format("listen tcp {}: bind", addr));
  a.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return systemError(ec, fmt::format("listen tcp {}: listen", addr));
  return {};
}

}  // namespace

}  // namespace detail

using detail::ListenerImpl;
namespace net = detail::net;
namespace ssl = detail::ssl;
using detail::error_code;
using detail::tcp;

namespace {

constexpr std::string_view kPortRemedy =
    "a port is a number from 0 to 65535 (0 for any free port) or the name of a service the system knows "
    "(letters, digits and dashes)";

}  // namespace

bool IsServiceName(std::string_view text) {
  bool letter = false;
  for (char c : text) {
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alpha && !(c >= '0' && c <= '9') && c != '-') return false;
    letter = letter || alpha;
  }
  return letter;
}

base::Result<std::shared_ptr<Listener>> Listener::Listen(std::shared_ptr<Handler> handler,
                                                         const std::string& addr, const Limits& limits) {
  auto impl = std::make_shared<ListenerImpl>(handler);
  impl->limits_ = limits;
  detail::connectionBound(impl.get(), limits);
  auto hp = netaddr::SplitHostPort(addr);
  if (!hp) return base::Fail("listen tcp {}: {}", addr, base::Cause(hp.error()));
  const std::string& host = hp->host;
  const std::string& service = hp->port;
  error_code ec;
  net::io_context lookups;
  tcp::resolver resolver(lookups);

  // The port: a number (0 for any free port), or a service's name. A sign
  // or a blank is neither, though the system's own lookup of names reads
  // "+53" and " 53" as 53.
  unsigned short port = 0;
  auto number = netaddr::ParsePort(service);
  if (number) {
    port = *number;
  } else if (number.error().Is(netaddr::ErrNotNumeric) && IsServiceName(service)) {
    auto r = resolver.resolve(tcp::v4(), "0.0.0.0", service, tcp::resolver::numeric_host, ec);
    if (ec || r.empty()) {
      return base::Fail("listen tcp {}: unknown port {}; {}", addr, base::Quote(service), kPortRemedy);
    }
    port = r.begin()->endpoint().port();
  } else {
    return base::Fail("listen tcp {}: invalid port {}; {}", addr, base::Quote(service), kPortRemedy);
  }

  // The host: every interface when empty, else an address or a name (its
  // first IPv4 address, else its first address).
  tcp::endpoint ep(tcp::v6(), port);
  if (!host.empty()) {
    auto ip = net::ip::make_address(host, ec);
    if (!ec) {
      ep = tcp::endpoint(ip, port);
    } else {
      auto r = resolver.resolve(host, "0", tcp::resolver::passive | tcp::resolver::numeric_service, ec);
      if (ec || r.empty()) return base::Fail("listen tcp {}: lookup {}: {}", addr, host, ec.message());
      ep = r.begin()->endpoint();
      for (const auto& e : r) {
        if (e.endpoint().address().is_v4()) {
          ep = e.endpoint();
          break;
        }
      }
      ep.port(port);
    }
  }
  // The listening socket, and a descriptor of it for each further loop.
  using Loop = ListenerImpl::Loop;
  impl->loops_.push_back(std::make_unique<Loop>());
  if (auto err = detail::openListener(impl->loops_[0]->acceptor, ep, host.empty(), addr)) return err;
  for (int i = 1, n = detail::networkThreads(); i < n; ++i) {
    impl->loops_.push_back(std::make_unique<Loop>());
    int fd = ::fcntl(impl->loops_[0]->acceptor.native_handle(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return base::Error::FromErrno(errno, fmt::format("listen tcp {}: dup", addr));
    impl->loops_[i]->acceptor.assign(ep.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      return detail::systemError(ec, fmt::format("listen tcp {}: event loop", addr));
    }
  }
  for (auto& loop : impl->loops_) loop->acceptRetry.emplace(loop->ioc);
  impl->acceptQuiet_.emplace(impl->loops_[0]->ioc);
  impl->trimTimer_.emplace(impl->loops_[0]->ioc);
  return std::shared_ptr<Listener>(new Listener(std::move(impl)));
}

Listener::~Listener() = default;

std::string Listener::LocalAddr() const {
  error_code ec;
  auto ep = impl_->loops_[0]->acceptor.local_endpoint(ec);
  if (ec) return "";
  return detail::EndpointString(ep);
}

base::Error Listener::UseTLS(std::shared_ptr<TLSSettings> settings) {
  // One context for each network thread: every handshake takes locks of
  // its context, and threads sharing one wait on each other for them.
  std::vector<std::unique_ptr<ssl::context>> made;
  for (size_t i = 0; i < impl_->loops_.size(); ++i) {
    auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
    // The settings are made with OpenSSL's own API on the native context:
    // the certificate of each handshake, client certificates and the checks
    // of a verified client chain.
    if (auto err = ConfigureTLS(ctx->native_handle(), settings.get())) return err;
    made.push_back(std::move(ctx));
  }
  impl_->tlsSettings_ = std::move(settings);
  for (size_t i = 0; i < made.size(); ++i) impl_->loops_[i]->tls = std::move(made[i]);
  return {};
}

base::Error Listener::Serve() {
  std::shared_ptr<Handler> keep = impl_->handlerWeak_.lock();
  if (!keep) return ErrServerClosed;
  auto& l = impl_;
  {
    std::lock_guard lock(l->poolMu_);
    if (l->stopped_ || l->started_) return ErrServerClosed;
    l->started_ = true;
    TuneAllocator();
    // What the process opened since its budget was made, these loops among
    // them, is counted before the first connection comes in: a crowd
    // arriving at once would otherwise fill a pool sized without them, and
    // the count near the pool's end comes too late for it.
    l->budget_->Recount();
    for (auto& loop : l->loops_) detail::accept(l.get(), loop.get(), std::chrono::milliseconds(0));
    detail::trimLater(l.get());
    for (auto& loop : l->loops_) {
      {
        std::lock_guard count(l->threads_->mu);
        ++l->threads_->running;
      }
      std::thread(detail::runThread, l, loop.get(), keep).detach();
    }
  }
  std::unique_lock lock(l->poolMu_);
  l->poolCv_.wait(lock, [&] { return l->stopped_; });
  return ErrServerClosed;
}

base::Error Listener::Close() {
  {
    std::lock_guard lock(impl_->connMu_);
    if (impl_->closed_) return {};
    impl_->closed_ = true;
    // Shutting a socket down is safe from any thread while the connection
    // owns it: every connection leaves the set before it closes its socket.
    for (detail::ConnBase* c : impl_->conns_) c->Abort();
    for (auto& loop : impl_->loops_) ::shutdown(loop->acceptor.native_handle(), SHUT_RDWR);
  }
  bool onNetworkThread = false;
  for (auto& loop : impl_->loops_) {
    loop->ioc.stop();
    onNetworkThread = onNetworkThread || loop->ioc.get_executor().running_in_this_thread();
  }
  {
    std::lock_guard lock(impl_->poolMu_);
    impl_->stopped_ = true;
    impl_->poolCv_.notify_all();
  }
  // The network threads only finish the step at hand (none of them waits
  // on anything): the acceptor is theirs until they are gone.
  bool idle = false;
  if (!onNetworkThread) {
    auto& count = *impl_->threads_;
    std::unique_lock lock(count.mu);
    idle = count.cv.wait_for(lock, std::chrono::seconds(5), [&] { return count.running == 0; });
  }
  if (!idle) return {};
  base::Error first;
  for (auto& loop : impl_->loops_) {
    error_code ec;
    loop->acceptor.close(ec);
    if (ec && !first) first = detail::systemError(ec, "mcp: close listener");
  }
  return first;
}

}  // namespace mcphttp
