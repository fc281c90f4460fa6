// What every tool group stands on: the host adapters and hooks, built once
// at start-up and passed to each group's register function by value.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/identity.h"
#include "agent/hoststamp.h"
#include "host/power/power.h"
#include "host/rcd/rcd.h"
#include "host/svcrun/svcrun.h"

namespace hostfacts {
class Source;
}
namespace pkgowner {
class Database;
}
namespace pkginventory {
class Source;
}
namespace usage {
class Recorder;
}

namespace cmd {

// The agent's own rc.d service and the ways into the host.
rcd::Guard defaultGuard();

struct deps {
  std::shared_ptr<hostfacts::Source> facts;
  std::shared_ptr<pkgowner::Database> owners;
  std::shared_ptr<pkginventory::Source> packages;
  std::function<agent::Identity()> identity;
  std::function<domain::HostStamp()> stamp;
  std::shared_ptr<rcd::Services> services;
  std::shared_ptr<svcrun::Runner> runner;
  std::shared_ptr<power::Controller> power;
  rcd::Guard guard;
  std::function<void(const std::string&)> logf;  // one line on the service log
  std::shared_ptr<usage::Recorder> usage;
};

}  // namespace cmd
