// The questions the identity asks of the host, gathered in one record that
// the identity's builders take as an argument: the program passes this
// machine's answers, a test its own. This machine's ask the real host: the
// two kernel values come from the host facts adapter (so the identity and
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

struct HostQueries {
  // kern.hostuuid as the kernel has it (not yet trimmed); an error when the
  // value cannot be read.
  std::function<base::Result<std::string>()> hostUUID;

  // Whether this process runs inside a jail; a host that cannot say is not
  // one.
  std::function<bool()> inJail;

  // The addresses of a name, in canonical text form; errors wrap
  // dns::ErrNoSuchHost when the name does not exist.
  std::function<base::Result<std::vector<std::string>>(std::string_view name, dns::Deadline deadline)>
      lookupName;

  // The addresses of this machine's interfaces, in canonical text form.
  std::function<base::Result<std::vector<std::string>>()> interfaceAddrs;

  // The file the search domains are read from.
  std::string resolvConfPath;
};

// This machine's answers. The lookup and the search domains read the
// machine's own /etc/resolv.conf and /etc/hosts (not under the host root): a
// Linux development machine has them with the same meaning.
HostQueries ThisHost();

}  // namespace agent
