// Which URL the agent tells others to reach it at, from the address it binds
// and the name it believes is its own.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/netaddr/netaddr.h"

namespace agent {

// How sure the FQDN guess is: 0 the name does not exist (or nothing was
// looked up), 1 it exists but was not shown to be this machine's, 2 it
// resolves to an address of this machine (or was configured).
using Confidence = int;

// A loopback name, as the identity's warnings and the advertising rule read it.
inline bool IsLoopbackName(std::string_view name) { return netaddr::IsLoopbackHost(name); }

struct Advertised {
  std::string hostPort;  // empty when nothing can be advertised
  std::string source;    // "fqdn", "fqdn-unverified", "loopback", "listen" or ""
};

// What a listen address is advertised as. A wildcard bind is advertised under
// the FQDN when the guess found one, else under 127.0.0.1.
Advertised Advertise(std::string_view listen, std::string_view fqdn, Confidence confidence);

// endpoint with its path oldPath replaced by newPath (an empty or "/" path
// takes newPath), query and fragment dropped. An endpoint without a scheme
// is read as http. Empty when the endpoint cannot be read or its path does
// not end in oldPath.
std::string SwapPath(std::string_view endpoint, std::string_view oldPath, std::string_view newPath);

// Whether endpoint reads as a URL with a host whose path ends in suffix.
bool EndpointPathEndsIn(std::string_view endpoint, std::string_view suffix);

}  // namespace agent
