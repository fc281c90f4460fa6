// Internal to the listener: its shared state and the connection's base,
// for the listener's two sources, listener.cpp (through conn.h: the loops
// and the connections) and connections.cpp (which connections are open, and
// the episodes at the bound). Which connection is closed to make room is
// room.h's. Beyond them only the package's own tests include it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "internal/fdbudget/budget.h"
#include "mcp/http/handler.h"
#include "mcp/http/listener.h"
#include "mcp/http/message.h"
#include "mcp/http/request_parser.h"
#include "mcp/http/room.h"
#include "mcp/http/tls.h"
#include "mcp/http/tls_stream.h"

namespace mcphttp::detail {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = net::ip::tcp;

using PlainStream = beast::tcp_stream;
using TLSStream = TLSSocketStream;

// What the listener needs of each connection: its place in the room
// (room.h: a way to end it at once from any thread, and its line among the
// connections that may be closed to make room, guarded by the listener's
// connMu_), and its place in the descriptor budget.
class ConnBase : public Occupant {
 public:
  // Given back when the connection is gone, after its socket is closed.
  fdbudget::Token place_;
};

class ListenerImpl : public std::enable_shared_from_this<ListenerImpl> {
 public:
  explicit ListenerImpl(const std::shared_ptr<Handler>& h) : handler_(h.get()), handlerWeak_(h) {}

  // Connections register while open; false once the listener is closed, or
  // when the connection bound is reached and none may be closed to make
  // room. At the bound one is closed to make room (Room::Evict).
  bool Register(ConnBase* c);
  void Unregister(ConnBase* c);

  // What happened on a connection, which decides whether it may be closed
  // to make room for a new one, and when (room.h). Any thread.
  void Note(ConnBase* c, Event e);
  // Whether a connection may be accepted now: the open ones, those being
  // closed to make room included, leave half the reserve unused.
  bool RoomToAccept();
  // The budget is spent and a connection waits to be accepted: closes a
  // few connections, in the room's order, unless enough are being closed
  // already.
  void MakeRoom();
  // Counts a failed accept; the first of an episode is logged, and the
  // episode's end with its count once none failed for kAcceptQuiet.
  void AcceptFailed(const error_code& ec);

  Handler& handler() { return *handler_; }

  Limits limits_;

  // Connection bookkeeping shared with the connections.
  std::mutex connMu_;
  std::unordered_set<ConnBase*> conns_;
  bool closed_ = false;
  size_t bound_ = 0;      // open connections at most (aborted ones aside)
  size_t reserve_ = 0;    // descriptors kept for everything else
  Room room_;             // the connections that may be closed to make room
  bool atBound_ = false;  // an episode at the bound is logged once
  fdbudget::Budget* budget_ = nullptr;
  fdbudget::Use use_ = fdbudget::Use::kListener;
  bool budgetSpent_ = false;  // an episode of a spent budget is logged once
  // An episode of failing accepts, guarded by connMu_.
  bool acceptFailing_ = false;
  uint64_t acceptFailures_ = 0;
  std::chrono::steady_clock::time_point lastAcceptFailure_;
  std::atomic<uint64_t> closedSinceTrim_{0};

  // Borrowed: the network threads hold the handler alive, and a handler
  // holding its listener must not be held by it in turn.
  Handler* handler_;
  std::weak_ptr<Handler> handlerWeak_;
  // Before the loops' contexts: their callbacks read the settings until
  // they are gone.
  std::shared_ptr<TLSSettings> tlsSettings_;

  std::mutex poolMu_;
  std::condition_variable poolCv_;
  // The network threads still running, counted apart from the listener: a
  // thread leaves the count only after letting go of the listener, so once
  // Close saw it reach zero the listener is torn down by its owner, on the
  // owner's thread, and never by a network thread after the owner has gone
  // on (its connections give their descriptor places back to a budget that
  // may not outlive the owner).
  struct ThreadCount {
    std::mutex mu;
    std::condition_variable cv;
    int running = 0;
  };
  std::shared_ptr<ThreadCount> threads_ = std::make_shared<ThreadCount>();
  bool started_ = false;
  bool stopped_ = false;

  // A network thread's event loop, and its descriptor of the listening
  // socket. Every loop waits for new connections on the one socket; the
  // loop that accepts a connection runs all of it, so no thread hands work
  // to another, and a thread busy with a handshake leaves the next
  // connection to one that is free.
  struct Loop {
    // This thread's TLS context, none for plain HTTP; declared first, so
    // the connections still held by the event loop go before it.
    std::unique_ptr<ssl::context> tls;
    net::io_context ioc{1};
    tcp::acceptor acceptor{ioc};
    tcp::endpoint peer;  // the one accept under way fills it in
    std::optional<net::steady_timer> acceptRetry;
    // The place of the next connection, taken before it is accepted.
    fdbudget::Token ready;
  };
  // Declared last: destroying a loop destroys the connections its pending
  // operations hold, and they unregister above.
  std::vector<std::unique_ptr<Loop>> loops_;
  // Timers on the first loop: declared after the loops so they are gone
  // before the event loop they belong to. acceptQuiet_ is guarded by connMu_.
  std::optional<net::steady_timer> trimTimer_;
  std::optional<net::steady_timer> acceptQuiet_;

 private:
  void watchAcceptQuiet();  // on the first loop
};

}  // namespace mcphttp::detail
