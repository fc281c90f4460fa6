// The guess at this machine's fully qualified name, made once at start-up
// when none is configured, and how sure it is.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "agent/advertise.h"
#include "agent/hostqueries.h"

namespace agent {

// All lookups of one guess together wait at most this long.
inline constexpr std::chrono::seconds kFQDNLookupBudget{1};

// The search domains of a resolv.conf text: the last "domain" or "search"
// line wins, each domain without its final dot.
std::vector<std::string> SearchDomains(std::string_view resolvConf);

// The names a host name may be known under: itself (less a final dot) when it
// is qualified, else itself under each search domain; none when it is empty.
std::vector<std::string> FQDNCandidates(std::string_view hostname,
                                        const std::vector<std::string>& searchDomains);

struct FQDNGuess {
  std::string name;
  Confidence confidence = 0;
};

// Looks each candidate up (host.lookupName) and compares its addresses with
// this machine's (host.interfaceAddrs): the first that resolves here wins,
// else the first of the highest confidence seen. Without candidates, the host
// name with confidence 0. Search domains come from host.resolvConfPath.
FQDNGuess GuessFQDN(std::string_view hostname, const HostQueries& host);

}  // namespace agent
