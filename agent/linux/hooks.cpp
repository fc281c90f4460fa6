#include "agent/hooks.h"

namespace agent::platform {

// Linux keeps no machine UUID under this name; the host id then comes from
// /etc/hostid under the host root or from the host name, as on a FreeBSD
// machine whose UUID is unset.
base::Result<std::string> ReadHostUUID() { return base::Error::New("kern.hostuuid: no such value on Linux"); }

// Linux has no jails.
bool InJail() { return false; }

}  // namespace agent::platform
