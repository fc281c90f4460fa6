// What every tool group stands on: the hooks into the running agent, set by
// the program's wiring at start-up and passed to each group by value. A group
// reads the identity only through the hooks, so the tool layer never reaches
// into the start-up runtime.
//
// The host adapters are not here: each group declares the ones it needs in a
// record of its own that extends this one (tools::observe::Deps and the
// like), so a change to one adapter rebuilds only the groups that use it. The
// service runner is the one exception: the certificate tools read it from
// this record, so it is named here by a declaration alone.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "agent/hoststamp.h"
#include "agent/identity.h"
#include "internal/base/error.h"
#include "tools/core/reply.h"

namespace svcrun {
class Runner;
}  // namespace svcrun

namespace tools {

struct deps {
  std::function<agent::Identity()> identity;
  std::function<domain::HostStamp()> stamp;
  // Who answers, for the agent member of a reply: four names, where the
  // identity hook copies the whole identity. Unset, they are taken from it.
  std::function<Reporter()> reporter;
  std::shared_ptr<svcrun::Runner> runner;
  std::function<void(const std::string&)> logf;  // one line on the service log
};

// The identity and the stamp at the time of the call; empty records when the
// hook is not set.
inline agent::Identity identityOf(const deps& d) { return d.identity ? d.identity() : agent::Identity{}; }
inline domain::HostStamp stampOf(const deps& d) { return d.stamp ? d.stamp() : domain::HostStamp{}; }
inline Reporter reporterOf(const deps& d) { return d.reporter ? d.reporter() : reporterOf(identityOf(d)); }

// Why an adapter is not offered: its own reason, or, where the wiring built
// none, the adapter's unavailable error saying so. Tools, -check and the
// capabilities reply all give this one text.
template <class Adapter>
base::Error availableOf(const std::shared_ptr<Adapter>& adapter, const base::Error& unavailable) {
  if (!adapter) return base::Fail("{}: no adapter was built", base::Cause(unavailable));
  return adapter->Available();
}

}  // namespace tools
