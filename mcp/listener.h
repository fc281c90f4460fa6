// The network side of the tool server: the TCP listener, TLS, the thread
// pool, and one task per connection that reads requests, hands them to the
// server's handlers and writes the answers or serves the event stream they
// opened. The only place that knows Asio and Beast.
#pragma once

#include <memory>
#include <string>

#include "internal/base/error.h"

namespace mcp {
class Server;
struct TLSSettings;
}

namespace mcp::detail {

class ListenerImpl;

class Listener {
 public:
  // Binds addr ("host:port"; an empty host is every interface, port 0 any
  // free port). The error says which address could not be bound and why.
  static base::Result<std::shared_ptr<Listener>> Listen(std::shared_ptr<Server> srv, const std::string& addr);
  ~Listener();

  // The bound address, host and port ("[::1]:8080" for IPv6).
  std::string LocalAddr() const;

  // Serves TLS from now on with these settings, which the listener keeps
  // for as long as its TLS context lives.
  base::Error UseTLS(std::shared_ptr<TLSSettings> settings);

  // Serves until Close; returns ErrServerClosed then.
  base::Error Serve();

  // Closes the listener and every open connection at once. Any thread.
  void Close();

 private:
  explicit Listener(std::shared_ptr<ListenerImpl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<ListenerImpl> impl_;
};

}  // namespace mcp::detail
