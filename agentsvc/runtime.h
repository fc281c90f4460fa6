// The running agent's shared state: the loaded configuration, the identity,
// the latest resource digest and the fleet term fence. Every tool group reads
// the identity through ID and Stamp, under the read lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>

#include "agent/hoststamp.h"
#include "agent/identity.h"
#include "config/config.h"

namespace fleet {
class TermFence;
}

namespace agentsvc {

class Runtime;

using ResourceReporterFn = std::function<agent::ResourceReport(Runtime&)>;

class Runtime {
 public:
  Runtime(config::AgentConfig cfg, agent::Identity identity, ResourceReporterFn reporter)
      : Cfg(std::move(cfg)), identity_(std::move(identity)), reporter_(std::move(reporter)) {}

  // A copy of the identity carrying the latest digest.
  agent::Identity ID() const;
  // Calls the reporter (outside the lock) and stores its digest; without a
  // reporter, an empty digest and nothing stored.
  agent::ResourceReport RefreshResources();
  domain::HostStamp Stamp() const;
  // f of the identity under the read lock, for a reader that needs a few of
  // its names rather than a copy of the whole.
  template <class F>
  auto Read(F&& f) const {
    std::shared_lock lock(mu_);
    return f(static_cast<const agent::Identity&>(identity_));
  }
  // Replaces the identity (start-up only: the streamable endpoint was found off).
  void SetIdentity(agent::Identity id);
  // Counts the identity's replacements. The identity less its digest stays
  // as it was while the count does, so a reader may keep what it made of it.
  uint64_t IdentityChanges() const { return identityChanges_.load(std::memory_order_acquire); }

  // Set once during start-up, read-only afterwards.
  config::AgentConfig Cfg;
  std::shared_ptr<fleet::TermFence> Fence;

 private:
  mutable std::shared_mutex mu_;
  agent::Identity identity_;
  agent::ResourceReport report_;
  ResourceReporterFn reporter_;
  std::atomic<uint64_t> identityChanges_{0};  // moved after each replacement
};

}  // namespace agentsvc
