/*
 * Names the guard's two service lists and bundles the platform's default host-control adapters.
 */
#include "cmd/quorvane-host/factories.h"

namespace cmd {

rcd::Guard defaultGuard() { return rcd::Guard{{"quorvane_host"}, {"sshd", "netif", "routing"}}; }

HostControl defaultHostControl() { return HostControl{rcd::Default(), svcrun::Default(), power::Default()}; }

}  // namespace cmd
