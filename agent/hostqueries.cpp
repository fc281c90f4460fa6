#include "agent/hostqueries.h"

#include <algorithm>
#include <cerrno>
#include <ifaddrs.h>
#include <memory>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "host/facts/kernel.h"

namespace agent {

namespace {

constexpr const char* kResolvConf = "/etc/resolv.conf";
constexpr const char* kHosts = "/etc/hosts";

base::Result<std::vector<std::string>> lookupName(std::string_view name, dns::Deadline deadline) {
  return dns::LookupHost(dns::FileResolverConfig(kResolvConf, kHosts), name, deadline);
}

base::Result<std::vector<std::string>> interfaceAddrs() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return base::Error::FromErrno(errno, "getifaddrs");
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owned(list, &::freeifaddrs);
  std::vector<std::string> out;
  for (const ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_addr == nullptr) continue;
    int family = ifa->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    // inet_ntop writes no zone: an answer of a name server never carries
    // one, so a link-local address is compared without it.
    char text[INET6_ADDRSTRLEN];
    const void* raw =
        family == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr)
            : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr)->sin6_addr);
    if (::inet_ntop(family, raw, text, sizeof text) == nullptr) continue;
    std::string addr = dns::CanonicalIP(text);
    if (!addr.empty() && std::find(out.begin(), out.end(), addr) == out.end()) out.push_back(addr);
  }
  return out;
}

// A host that cannot say whether it is a jail is taken not to be one.
bool inJail() {
  auto jailed = hostfacts::Jailed();
  return jailed && *jailed;
}

}  // namespace

HostQueries ThisHost() {
  return HostQueries{hostfacts::HostUUID, inJail, lookupName, interfaceAddrs, kResolvConf};
}

}  // namespace agent
