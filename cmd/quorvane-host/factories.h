// The two process-wide factories the tool wiring, -check and the authority
// jobs build through: the host-control adapters, and the certificate tools'
// dependencies.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <tuple>

#include "host/power/power.h"
#include "host/rcd/rcd.h"
#include "host/svcrun/svcrun.h"

namespace cmd {

struct HostControl {
  std::shared_ptr<rcd::Services> services;
  std::shared_ptr<svcrun::Runner> runner;
  std::shared_ptr<power::Init> init;
};

// Returns the service catalogue, the service runner and the init adapter.
extern std::function<HostControl()> hostControlFactory;

// What the certificate tools stand on. The start-up and the tool wiring only
// build it through certDepsFactory and hand it on.
struct certDeps {
  std::string fqdn;
  std::string hostname;
  std::string configPath;  // the -config file, whose "acme" object the ACME wiring reads
};

extern std::function<certDeps(const std::string& fqdn, const std::string& hostname)> certDepsFactory;

// The -config value, kept process-wide for the certificate dependencies.
extern std::string configPathFlag;

}  // namespace cmd
