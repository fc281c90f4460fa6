// The dns-01 lookup with the name servers given, rather than those of the
// system's resolv.conf (DefaultLookupTXT); for tests and embedders with a
// resolver of their own.
#pragma once

#include <string>
#include <vector>

#include "acme/server/server.h"

namespace acmeserver {

// Asks each server ("address", port 53, or "address:port") in turn until
// one answers; every TXT record found is one value, its strings joined.
void LookupTXTVia(const Task& t, std::vector<std::string> servers, std::string name, TXTFound done);

}  // namespace acmeserver
