// What the server knows of a request beyond its JSON-RPC message, for later
// readers (the dispatcher, the audit trail, the tools, the caller's name of
// journal lines). Every record may be absent; readers get none or the empty
// value then.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mcp/http/peer.h"

namespace mcp {

// Who called: the bearer token's public labels and the client's address.
using Caller = mcphttp::Caller;
// The verified client certificate of a request.
using Peer = mcphttp::Peer;

// A fleet master's claim of its term, from the Quorvane-Fleet-* headers.
struct FleetClaim {
  std::string Master;
  uint64_t Term = 0;
  bool Present = false;
  std::string Malformed;           // why the headers cannot be accepted; empty when well formed
  std::vector<std::string> Chain;  // the proof's certificates, DER, leaf first
  std::string Signature;           // the proof's signature
};

// How the request reached the agent, for the check that a fleet master calls
// with its own certificate.
struct MasterTransport {
  bool TLS = false;    // over a TLS connection this agent serves
  std::string Master;  // the master whose certificate the TLS client presented
};

// A request's context. A default-constructed one stands for a call made
// from inside the agent: no caller, no agent, no peer, no claim.
struct Context {
  std::optional<Caller> caller;
  std::string agent;  // the admitted agent's name; empty for the shared token
  std::optional<Peer> peer;
  FleetClaim claim;
  MasterTransport transport;
  // When the whole request was in, as fsutil::CheckMoment tells it: a tool
  // that only reads need see no change made after it. 0: not known.
  uint64_t arrived = 0;
};

inline const Caller* CallerOf(const Context& c) { return c.caller ? &*c.caller : nullptr; }
inline const std::string& Agent(const Context& c) { return c.agent; }
inline const Peer* ClientIdentity(const Context& c) { return c.peer ? &*c.peer : nullptr; }
inline const FleetClaim& FleetClaimOf(const Context& c) { return c.claim; }

}  // namespace mcp
