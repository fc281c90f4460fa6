// What every tool group stands on: the host adapters and the hooks into the
// running agent, built once at start-up by the program's wiring and passed to
// each group by value. A group reads the identity only through the hooks, so
// the tool layer never reaches into the start-up runtime. A new host adapter
// is one more member here, set where the wiring builds this record.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "agent/hoststamp.h"
#include "agent/identity.h"
#include "host/facts/facts.h"
#include "host/packages/inventory.h"
#include "host/packages/owner.h"
#include "host/power/power.h"
#include "host/rcd/rcd.h"
#include "host/svcrun/svcrun.h"
#include "host/usage/recorder.h"
#include "internal/base/error.h"

namespace tools {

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
  std::shared_ptr<usage::Recorder> usage;        // the running sampler, once started
};

// The identity and the stamp at the time of the call; empty records when the
// hook is not set.
inline agent::Identity identityOf(const deps& d) { return d.identity ? d.identity() : agent::Identity{}; }
inline domain::HostStamp stampOf(const deps& d) { return d.stamp ? d.stamp() : domain::HostStamp{}; }

// Why an adapter of deps is not offered: its own reason, or, where the wiring
// built none, the adapter's unavailable error saying so. Tools, -check and the
// capabilities reply all give this one text.
template <class Adapter>
base::Error availableOf(const std::shared_ptr<Adapter>& adapter, const base::Error& unavailable) {
  if (!adapter) return base::Fail("{}: no adapter was built", base::Cause(unavailable));
  return adapter->Available();
}

}  // namespace tools
