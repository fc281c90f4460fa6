// This machine's host-control adapters, which the tool wiring and -check are
// given, and the guard the control tools keep.
#pragma once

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

// This machine's service catalogue, service runner and init adapter.
HostControl defaultHostControl();

// The agent's own rc.d service and the ways into the host.
rcd::Guard defaultGuard();

}  // namespace cmd
