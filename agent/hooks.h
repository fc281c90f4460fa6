// The questions the identity asks of the host, each a replaceable function
// value so tests can answer them. The defaults ask the real machine: the two
// kernel values come from the host facts adapter (so the identity and
// host.info read them alike), the lookup is the agent's own stub resolver,
// and the addresses are the interfaces' own.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/dns/resolver.h"

namespace agent {

// kern.hostuuid as the kernel has it (not yet trimmed); an error when the
// value cannot be read.
extern std::function<base::Result<std::string>()> ReadHostUUID;

// Whether this process runs inside a jail; a host that cannot say is not one.
extern std::function<bool()> InJail;

// The addresses of a name, in canonical text form; errors wrap dns::ErrNoSuchHost
// when the name does not exist.
extern std::function<base::Result<std::vector<std::string>>(std::string_view name, dns::Deadline deadline)>
    LookupName;

// The addresses of this machine's interfaces, in canonical text form.
extern std::function<base::Result<std::vector<std::string>>()> InterfaceAddrs;

// The files the default lookup and the search domains are read from. They
// are the machine's own (not under the host root): a Linux development
// machine has them with the same meaning.
extern std::string ResolvConfPath;
extern std::string HostsPath;

// Puts the defaults of every hook above back (tests restore with it).
void ResetHooks();

}  // namespace agent
