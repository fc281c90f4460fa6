// Internal to the listener: the HTTP request parser, the listener's shared
// state and the connection's base, for the listener's two sources,
// listener.cpp (through conn.h: the loops and the connections) and
// connections.cpp (which connections are open, and which are closed to make
// room). Beyond them only the HTTP fuzz target (for the parser) and the
// package's own tests include it.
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
#include <boost/beast/http/basic_parser.hpp>

#include "mcp/http/handler.h"
#include "mcp/http/listener.h"
#include "mcp/http/message.h"
#include "mcp/http/tls.h"
#include "mcp/http/tls_stream.h"

namespace mcphttp::detail {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = boost::asio::ssl;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

using PlainStream = beast::tcp_stream;
using TLSStream = TLSSocketStream;

// What one connection may hold: a request header of at most 64 KiB in at
// most 100 fields (past either, 431), read 16 KiB at a time; the body its
// route keeps; and after that at most 256 KiB more read and thrown away to
// keep the connection (a longer body closes it after the answer).
inline constexpr size_t kMaxHeaderBytes = 64 * 1024;
inline constexpr size_t kMaxHeaderFields = 100;
inline constexpr size_t kReadChunk = 16 * 1024;
inline constexpr size_t kDiscardCap = 256 * 1024;

// Parses one request into a Request: the header whole, the body up to
// the limit set once the header is known, then up to the discard cap.
class RequestParser : public http::basic_parser<true> {
 public:
  explicit RequestParser(Request& req) : req_(req) {
    header_limit(kMaxHeaderBytes);
    body_limit(boost::none);
  }
  void SetBodyLimit(size_t keep) { keep_ = keep; }
  bool Cut() const { return cut_; }
  int Version() const { return version_; }
  const std::string& Target() const { return target_; }

 private:
  void on_request_impl(http::verb, beast::string_view method, beast::string_view target, int version,
                       error_code&) override {
    req_.method.assign(method.data(), method.size());
    target_.assign(target.data(), target.size());
    version_ = version;
  }
  void on_response_impl(int, beast::string_view, int, error_code&) override {}
  void on_field_impl(http::field, beast::string_view name, beast::string_view value,
                     error_code& ec) override {
    if (req_.headers.size() >= kMaxHeaderFields) {
      ec = http::error::header_limit;
      return;
    }
    req_.headers.Add(std::string_view(name.data(), name.size()),
                     std::string_view(value.data(), value.size()));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  size_t on_body_impl(beast::string_view body, error_code& ec) override { return take(body, ec); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code& ec) override {
    return take(body, ec);
  }
  void on_finish_impl(error_code&) override {}

  size_t take(beast::string_view body, error_code& ec) {
    size_t room = keep_ > req_.body.size() ? keep_ - req_.body.size() : 0;
    size_t kept = std::min(room, body.size());
    req_.body.append(body.data(), kept);
    discarded_ += body.size() - kept;
    if (discarded_ > kDiscardCap) {
      cut_ = true;
      ec = http::error::body_limit;
    }
    return body.size();
  }

  Request& req_;
  std::string target_;
  int version_ = 11;
  size_t keep_ = 0;
  size_t discarded_ = 0;
  bool cut_ = false;
};

// What the listener needs of each connection: a way to end it at once from
// any thread, and its place among the connections that may be closed to
// make room. The place is the listener's, guarded by its connMu_.
class ConnBase {
 public:
  virtual ~ConnBase() = default;
  // Shuts the connection's socket down in both directions; its pending
  // operations fail and the connection ends itself.
  virtual void Abort() = 0;
  // Whether its client sent bytes that are not read yet. Like Abort, any
  // thread, while the connection is registered.
  virtual bool Unread() const = 0;

 private:
  friend class ListenerImpl;
  ConnBase* prev_ = nullptr;
  ConnBase* next_ = nullptr;
  int list_ = -1;  // which of the listener's lists holds it; -1: none
  // The handshake read a message of the client's: from then on the client
  // answers in turn, up to its first request.
  bool stepped_ = false;
  // When it last moved in its list: its last progress, or, silent, its
  // accept.
  std::chrono::steady_clock::time_point movedAt_;
  bool spoke_ = false;    // a request's first bytes came on it
  bool refused_ = false;  // admission refused it, and its answer ends it
  bool vouched_ = false;
  bool aborted_ = false;

 public:
  // The connection's place in the descriptor budget: given back when the
  // connection is gone, after its socket is closed.
  fdbudget::Token place_;
};

class ListenerImpl : public std::enable_shared_from_this<ListenerImpl> {
 public:
  explicit ListenerImpl(const std::shared_ptr<Handler>& h) : handler_(h.get()), handlerWeak_(h) {}

  // Connections register while open; false once the listener is closed, or
  // when the connection bound is reached and none may be closed to make
  // room. At the bound one is closed to make room (see takeVictim).
  bool Register(ConnBase* c);
  void Unregister(ConnBase* c);

  // What a connection is doing, which decides whether it may be closed to
  // make room for a new one, and in which order:
  //  - idle: in its handshake, waiting for a request, or reading its header;
  //  - working: reading a request's body, or writing its answer;
  //  - held: a handler serves its request on a thread of its own, or an
  //    event stream is open.
  // A connection is vouched for once a request on it was admitted with a
  // credential (a token, or a client certificate that admits by itself).
  // Those without are closed first: the refused ones (their answer ends
  // them anyway); then the one longest without progress, idle or working:
  // an outsider since a request begun or read or an answer out; a client
  // silent since the accept (no request, or over TLS no client hello) once
  // for kFresh; a handshake since its client's last message, up to its
  // request once through, once for kHandshakeTurn. A client whose bytes
  // wait unread is not silent, nor is its handshake standing still. A
  // handshake that goes on, and a connection silent for less than kFresh,
  // go only after all of them (the handshake first), and never for a
  // connection waiting to be accepted: each may be a token holder's about
  // to send its request. Then the vouched idle ones, longest idle first. A
  // vouched connection that is working, and a held one, are never closed
  // to make room: a token holder's request in progress is always served.
  void SetIdle(ConnBase* c);
  void SetWorking(ConnBase* c);
  void SetHeld(ConnBase* c);
  // A request was admitted with a credential: vouched for, and working.
  void Vouch(ConnBase* c);
  // Its handshake read a message of the client's: its client hello, then
  // each of its answers, the last of which lets it send its request.
  void Stepped(ConnBase* c);
  // Part of its first request came, and the rest is awaited.
  void Spoke(ConnBase* c);
  // Admission refused its request; the answer ends the connection.
  void Refused(ConnBase* c);
  // Whether a connection may be accepted now: the open ones, those being
  // closed to make room included, leave half the reserve unused.
  bool RoomToAccept();
  // The budget is spent and a connection waits to be accepted: closes one
  // connection as above, unless enough are being closed already.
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
  size_t aborting_ = 0;   // closed to make room, not yet gone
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

  // The connections that may be closed to make room, each list in the
  // order they are closed in; guarded by connMu_. Silent: nothing heard
  // since the accept. Handshakes: under way, or through with no request
  // begun yet.
  enum ListId { kRefused, kSilent, kHandshakes, kOutsiders, kVouchedIdle, kLists };
  struct List {
    ConnBase* head = nullptr;
    ConnBase* tail = nullptr;
  };
  enum class State { kIdle, kWorking, kHeld };
  void place(ConnBase* c, State s);
  // Sets one of its marks, and places it as doing s.
  void mark(ConnBase* c, bool ConnBase::*what, State s);
  static ListId listFor(const ConnBase& c, State s);
  void push(ConnBase* c, ListId id);
  void unlink(ConnBase* c);
  // The head of the silent connections or of the handshakes when it is
  // overdue (silent for kFresh, a handshake whose client has not answered
  // for kHandshakeTurn) and moved before `before`, else null.
  using Clock = std::chrono::steady_clock;
  ConnBase* overdue(ListId id, Clock::time_point now, Clock::time_point before);
  // The connection to close next to make room (taken out of its list and
  // marked aborted), or null when none may be. spareFresh: not one silent
  // for less than kFresh, nor a handshake whose client answers.
  ConnBase* takeVictim(bool spareFresh);
  List lists_[kLists];
};

}  // namespace mcphttp::detail
