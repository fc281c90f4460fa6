// The agent's own stub resolver: the hosts file, then the name servers of
// resolv.conf asked directly over UDP (TCP when an answer is cut short),
// each lookup within a deadline of its own. The steps of a lookup are in
// lookup.h, on the caller's event loop; LookupHost below waits for them.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/dns/message.h"

namespace dns {

// The sentinel of a name that does not exist (the name server said so, or no
// name was given).
extern const base::Error ErrNoSuchHost;

using Deadline = std::chrono::steady_clock::time_point;

struct ResolverConfig {
  // Name servers as "address" (port 53) or "address:port" ("[v6]:port").
  std::vector<std::string> servers;
  // The hosts file consulted first; empty for none.
  std::string hostsPath;
};

// The configuration in this machine's files: the name servers of the
// resolv.conf file (the loopback ones when it cannot be read, as for every
// stub resolver) and the hosts file.
ResolverConfig FileResolverConfig(const std::string& resolvConf = "/etc/resolv.conf",
                                  const std::string& hosts = "/etc/hosts");

// The name servers of a resolv.conf text, in order ("nameserver" lines), with
// the loopback servers (127.0.0.1 and ::1) when it names none, as every stub
// resolver does.
std::vector<std::string> NameServers(std::string_view resolvConf);

// The addresses of name in canonical text form, IPv4 before IPv6, as
// LookupAddrs (lookup.h) finds them, waited for on the calling thread. An
// address literal is its own answer; a name in the hosts file is answered
// from there alone. A name the servers say does not exist is an error
// wrapping ErrNoSuchHost; a name that exists without addresses is an empty
// list. No query waits past the deadline.
base::Result<std::vector<std::string>> LookupHost(const ResolverConfig& cfg, std::string_view name,
                                                  Deadline deadline);

// The addresses the hosts file at path gives name, in its order; none when
// it has no line for the name or cannot be read: a lookup's first step.
std::vector<std::string> HostsFileAddrs(const std::string& path, std::string_view name);

// The canonical text of an IP address (IPv4-mapped IPv6 written as IPv4),
// or empty when text is not an address.
std::string CanonicalIP(std::string_view text);

}  // namespace dns
