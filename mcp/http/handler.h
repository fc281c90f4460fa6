// What a server built on the listener provides: three steps for each
// request, run on the connection's own strand. No lock of the listener is
// held while any of them runs, and a step may block (a handler that waits
// for a command, a lock or the network).
#pragma once

#include <cstddef>

#include "mcp/http/message.h"

namespace mcphttp {

class Handler {
 public:
  virtual ~Handler() = default;

  // Runs once the request's header is whole, before any body is read.
  // Returns false when it answered w itself and the request goes no further.
  virtual bool Admit(Request& r, Response& w) = 0;

  // How many body bytes an admitted request keeps (0: none is read). One
  // byte more than the route accepts lets the route tell a body that was
  // too large.
  virtual size_t BodyLimit(const Request& r) const = 0;

  // Answers an admitted request, its body read up to the limit.
  virtual void Serve(Request& r, Response& w) = 0;
};

}  // namespace mcphttp
