// Host-and-port text and loopback names, as the listeners, the outbound
// connections (name servers, validation fetches), the identity's
// advertising rule and the tests read them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace netaddr {

struct HostPort {
  std::string host;  // without IPv6 brackets
  std::string port;
};

// Splits "host:port", "[v6]:port" or ":port"; the errors name the address
// ("address x: missing port in address", "too many colons in address", ...).
base::Result<HostPort> SplitHostPort(std::string_view hostport);

// What ParsePort says of text that is not written in digits alone: the
// empty text, a sign, a blank, or a service's name ("https").
extern const base::Error ErrNotNumeric;

// A port written in decimal digits alone: its number when at most 65535
// (leading zeros allowed, five digits at most); digits past that are
// refused as out of range, anything else with ErrNotNumeric. Every port the
// program reads is read here; a caller that must connect refuses 0 itself.
base::Result<uint16_t> ParsePort(std::string_view text);

// Joins them again, putting a host that holds ":" in square brackets.
std::string JoinHostPort(std::string_view host, std::string_view port);

// Whether a host (white space and one pair of brackets allowed around it)
// names this machine's loopback: localhost, localhost.localdomain, a name
// ending in .localhost, 127.0.0.0/8 (also written as an IPv4-mapped IPv6
// address) or ::1. The empty text and the unspecified addresses are not.
bool IsLoopbackHost(std::string_view host);

// Whether a host is the IPv4 unspecified address 0.0.0.0 (also in its
// IPv4-mapped IPv6 form).
bool IsIPv4Any(std::string_view host);

}  // namespace netaddr
