// Which listen addresses may be served without TLS.
#pragma once

#include <string_view>

#include "internal/base/error.h"
#include "internal/netaddr/netaddr.h"

namespace mcphttp {

// Whether a listen host only reaches this machine. The empty host (every
// interface) and the unspecified addresses do not.
inline bool IsLoopbackAddr(std::string_view host) { return netaddr::IsLoopbackHost(host); }

// Refuses a listen address reachable from the network unless both TLS files
// are set: a bearer token would otherwise cross the network in the clear.
base::Error RequireTLSOffLoopback(std::string_view addr, std::string_view certFile, std::string_view keyFile);

}  // namespace mcphttp
