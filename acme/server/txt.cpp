// The dns-01 lookup: the TXT records of one name, asked of the name servers
// the system's resolv.conf names (internal/dns/lookup.h), each lookup on
// its own.
#include "acme/server/txt.h"

#include "acme/server/server.h"
#include "internal/dns/lookup.h"
#include "internal/dns/resolver.h"

namespace acmeserver {

void LookupTXTVia(const Task& t, std::vector<std::string> servers, std::string name, TXTFound done) {
  dns::LookupTXT(dns::Loop{t.ex, t.deadline}, std::move(servers), std::move(name), std::move(done));
}

void DefaultLookupTXT(const Task& t, std::string name, TXTFound done) {
  LookupTXTVia(t, dns::FileResolverConfig().servers, std::move(name), std::move(done));
}

}  // namespace acmeserver
