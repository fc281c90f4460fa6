// The ACME server on a listener of its own of the HTTP core: each request
// nginx passes on, the publishing prefix already cut, is handed to the
// server. A finalization holds its network thread until the issuer has
// answered.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "acme/server/server.h"
#include "internal/base/error.h"
#include "mcp/http/listener.h"

namespace acmeserver {

class Listening {
 public:
  // Binds addr ("host:port"; port 0 for any); nothing is served until
  // Serve.
  static base::Result<std::unique_ptr<Listening>> Bind(const std::string& addr);
  ~Listening();
  Listening(const Listening&) = delete;
  Listening& operator=(const Listening&) = delete;

  // The bound address ("127.0.0.1:40123").
  std::string Addr() const;

  // Serves s from a thread of its own until Stop. When serving ends for
  // another reason, ended is called with why.
  void Serve(std::shared_ptr<Server> s, std::function<void(const base::Error&)> ended = {});

  // Closes the listener and every connection, stops the server's task loop
  // (dropping the requests that wait on it, while the listener is still
  // there to release them) and waits for the serving thread. Once is
  // enough; the destructor does it too.
  void Stop();

 private:
  class handler;
  Listening() = default;

  std::shared_ptr<handler> handler_;
  std::shared_ptr<mcphttp::Listener> listener_;
  std::shared_ptr<Server> server_;
  std::thread serving_;
};

}  // namespace acmeserver
