// A fleet master's claim of its term, as the Quorvane-Fleet-* headers carry
// it: the master, the term and, where the masters' authority asks for it,
// the proof (the master's certificate chain and its signature over the
// claim's message).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "mcp/context.h"

namespace fleet {

// The largest proof (both proof headers together).
inline constexpr size_t kMaxProof = 16384;

// The claim of a request, from its headers. header(name) returns the first
// value of the named header, or "" when there is none; the caller matches
// the name without regard to case. Never fails: a problem is recorded in
// Malformed.
mcp::FleetClaim FleetClaimFrom(const std::function<std::string_view(std::string_view name)>& header);

// Whether name is a host name label: ASCII letters, digits and hyphens, at
// least one character, no hyphen first or last. (No length limit here.)
bool fleetNameOK(std::string_view name);

// The bytes a master signs: "quorvane-fleet-term\n" + master + "\n" + term.
std::string TermClaimMessage(std::string_view master, uint64_t term);

}  // namespace fleet
