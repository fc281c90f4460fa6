// What the middleware learns about a request and leaves for later readers
// (the dispatcher, the audit trail, the caller's name of journal lines).
// Every record may be absent; readers get none or the empty value then.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/jsonio/describe.h"

namespace mcp {

// Who called: the bearer token's public labels and the client's address.
struct Caller {
  std::string TokenID;
  std::string TokenFP;
  std::string RemoteAddr;  // without the port
};

// The verified client certificate of a request.
struct Peer {
  std::string CommonName;
  std::string Serial;       // decimal
  std::string Fingerprint;  // SHA-256 of the DER, lower-case hex
  std::string Issuer;       // the issuer's common name
  std::vector<std::string> SANs;

  static constexpr auto json_fields() {
    using jsonio::F;
    return std::tuple{F("commonName", &Peer::CommonName), F("serial", &Peer::Serial),
                      F("fingerprint", &Peer::Fingerprint), F("issuer", &Peer::Issuer, jsonio::kOmitEmpty),
                      F("sans", &Peer::SANs, jsonio::kOmitEmpty)};
  }
};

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
  bool tls = false;     // over a TLS connection this agent serves
  std::string master;   // the master whose certificate the TLS client presented
};

// A request's context. A default-constructed one is the empty background
// context: no caller, no agent, no peer, no claim.
struct Context {
  std::optional<Caller> caller;
  std::string agent;  // the admitted agent's name; empty for the shared token
  std::optional<Peer> peer;
  FleetClaim claim;
  MasterTransport transport;
};

inline const Caller* CallerOf(const Context& c) { return c.caller ? &*c.caller : nullptr; }
inline const std::string& Agent(const Context& c) { return c.agent; }
inline const Peer* ClientIdentity(const Context& c) { return c.peer ? &*c.peer : nullptr; }
inline const FleetClaim& FleetClaimOf(const Context& c) { return c.claim; }

}  // namespace mcp
