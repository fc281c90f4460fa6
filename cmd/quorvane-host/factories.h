// Every host adapter the program builds, this machine's host-control
// adapters, which the tool wiring and -check are given, and the guard the
// control tools keep.
#pragma once

#include <memory>

#include "host/facts/facts.h"
#include "host/packages/inventory.h"
#include "host/packages/owner.h"
#include "host/power/power.h"
#include "host/rcd/rcd.h"
#include "host/svcrun/svcrun.h"
#include "host/usage/recorder.h"
#include "tools/control/control.h"
#include "tools/core/deps.h"

namespace cmd {

// Every host adapter, over the agent hooks (whose service runner is one of
// them). It is the control group's record: host.capabilities reports on
// every adapter, so that record already holds them all. Each tool group is
// given the adapters its own record declares; -check and the start-up log
// report on all of them. A new host adapter is one more member of the
// control group's record, set where the wiring builds this one.
struct HostDeps : tools::control::Deps {};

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
