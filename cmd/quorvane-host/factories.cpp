#include "cmd/quorvane-host/factories.h"

#include "cmd/quorvane-host/deps.h"

namespace cmd {

std::string configPathFlag;

rcd::Guard defaultGuard() { return rcd::Guard{{"quorvane_host"}, {"sshd", "netif", "routing"}}; }

std::function<HostControl()> hostControlFactory = [] {
  return HostControl{rcd::Default(), svcrun::Default(), power::Default()};
};

std::function<certDeps(const std::string&, const std::string&)> certDepsFactory =
    [](const std::string& fqdn, const std::string& hostname) { return certDeps{fqdn, hostname, configPathFlag}; };

}  // namespace cmd
