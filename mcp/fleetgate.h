// The fleet's say over tool calls, as the server sees it: the server reads
// each request's fleet claim and master's transport through it and asks it
// before every tool runs. The fleet package implements it and start-up
// hands it to the server, so the server knows no fleet rule itself.
#pragma once

#include "internal/base/error.h"
#include "internal/ossl/ossl.h"
#include "mcp/context.h"
#include "mcp/http/message.h"

namespace mcp {

class FleetGate {
 public:
  virtual ~FleetGate() = default;

  // The authority whose holders may present client certificates (asked
  // for in TLS handshakes, never required), as a store the gate shares and
  // never changes; null for none. Asked once, when listening starts; an
  // error stops the start.
  virtual base::Result<ossl::X509StorePtr> ClientAuthority() = 0;

  // Fills ctx.claim and ctx.transport from the request's headers and its
  // connection.
  virtual void Read(const mcphttp::Request& r, Context& ctx) const = 0;

  // Nothing when the tool call may go on, else its refusal (which may carry
  // a FencedRefusal). Runs after the tool was found and before it runs.
  virtual base::Error Check(const Context& ctx) = 0;
};

}  // namespace mcp
