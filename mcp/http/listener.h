// The network side of a server: the TCP listener, TLS, the thread pool, and
// one task per connection that reads requests, hands them to the handler and
// writes the answers or serves the event stream they opened. Asio and Beast
// stay behind this header.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/fdbudget/budget.h"

namespace mcphttp {

class Handler;
struct TLSSettings;

// What Serve returns once Close closed a listener that was serving.
extern const base::Error ErrServerClosed;

// The header read time-out of every request: from the connection's start
// for its first request (the TLS handshake included), from its first byte
// for a later one.
inline constexpr std::chrono::seconds kHeaderTimeout{10};
// A request body that makes no progress for this long ends its connection.
inline constexpr std::chrono::seconds kBodyTimeout{10};
// A kept-alive connection waits this long for its next request.
inline constexpr std::chrono::seconds kIdleTimeout{60};
// Each event-stream write must be done within this.
inline constexpr std::chrono::seconds kStreamWriteTimeout{10};
// Writing an answer must make progress (the client must take some of it)
// within this; a client that reads however slowly is served.
inline constexpr std::chrono::seconds kWriteTimeout{10};

// How long a connection may keep the server waiting, and how many may be
// open; tests shorten them.
struct Limits {
  std::chrono::nanoseconds header = kHeaderTimeout;
  std::chrono::nanoseconds body = kBodyTimeout;
  std::chrono::nanoseconds idle = kIdleTimeout;
  std::chrono::nanoseconds streamWrite = kStreamWriteTimeout;
  // A whole request, header and body, from its first byte (the first
  // request's from the accept); 0: no limit beyond the two above.
  std::chrono::nanoseconds request{0};
  // Each step of writing an answer (or an event stream's start); 0 stands
  // for kWriteTimeout.
  std::chrono::nanoseconds write = kWriteTimeout;
  // Open connections at most; 0: as many as the descriptor budget gives.
  size_t maxConnections = 0;
  // Every connection holds a token of the budget (null: the process's) for
  // this use, taken before it is accepted: the tool server's listener is
  // served first when the budget runs out, any other after fetches.
  fdbudget::Use use = fdbudget::Use::kListener;
  fdbudget::Budget* budget = nullptr;
};

// How long the accept failures of an episode must have stopped before the
// episode is reported over: longer than the longest pause between retries.
inline constexpr std::chrono::seconds kAcceptQuiet{2};

namespace detail {
class ListenerImpl;
}

// Whether a listen address's port that is no number names a service:
// letters, digits and dashes, with a letter among them ("http",
// "http-alt"). A sign or a blank makes no name.
bool IsServiceName(std::string_view text);

class Listener {
 public:
  // Binds addr ("host:port"; an empty host is every interface, port 0 any
  // free port, and a port that is no number a service's name). The error
  // says which address could not be bound and why; a port that is neither
  // a number nor a name ("+53", " 53", "") is refused with what a port may
  // be.
  static base::Result<std::shared_ptr<Listener>> Listen(std::shared_ptr<Handler> handler,
                                                        const std::string& addr, const Limits& limits = {});
  ~Listener();

  // The bound address, host and port ("[::1]:8080" for IPv6).
  std::string LocalAddr() const;

  // Serves TLS from now on with these settings, which the listener keeps
  // for as long as its TLS context lives.
  base::Error UseTLS(std::shared_ptr<TLSSettings> settings);

  // Serves until Close; returns ErrServerClosed then. Once only.
  base::Error Serve();

  // Closes the listener and every open connection at once, and returns the
  // error of closing the listening socket. Any thread; a second call does
  // nothing.
  base::Error Close();

 private:
  explicit Listener(std::shared_ptr<detail::ListenerImpl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<detail::ListenerImpl> impl_;
};

}  // namespace mcphttp
