// What a server built on the listener provides: three steps for each
// request, run on the network threads. No lock of the listener is held while
// any of them runs. The network threads are few and serve every connection,
// so no step may wait (for a command, a lock held across work, the disk or
// the network): a request whose answer may wait is handed to a thread of the
// server's own through Serve's `later`.
#pragma once

#include <cstddef>
#include <functional>

#include "mcp/http/message.h"

namespace mcphttp {

// Ends a request that Serve handed elsewhere: call it once, from any thread,
// when the Response is whole; the connection then writes it (over plain TCP
// a whole answer the socket takes at once is sent from the calling thread,
// which never waits for it). Dropping it uncalled drops the connection.
using Resume = std::function<void()>;

// Hands the request's end to the caller: Serve calls it at most once and
// returns; until the Resume it gave is called, the Request and Response stay
// put and belong to whoever holds the Resume.
using Later = std::function<Resume()>;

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

  // Answers an admitted request, its body read up to the limit: fills w and
  // returns, or takes later() and finishes through its Resume.
  virtual void Serve(Request& r, Response& w, const Later& later) = 0;
};

}  // namespace mcphttp
