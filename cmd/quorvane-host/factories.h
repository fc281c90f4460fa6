// The process-wide factory the tool wiring and -check build the host-control
// adapters through, and the guard the control tools keep.
#pragma once

#include <functional>
#include <memory>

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

// The agent's own rc.d service and the ways into the host.
rcd::Guard defaultGuard();

}  // namespace cmd
