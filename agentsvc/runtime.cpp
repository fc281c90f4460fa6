#include "agentsvc/runtime.h"

#include <mutex>

namespace agentsvc {

agent::Identity Runtime::ID() const {
  std::shared_lock lock(mu_);
  agent::Identity id = identity_;
  id.Resources = report_;
  return id;
}

agent::ResourceReport Runtime::RefreshResources() {
  if (!reporter_) return {};
  // The reporter runs without the lock: two refreshes may both run it, and
  // the last to finish wins.
  agent::ResourceReport report = reporter_(*this);
  std::unique_lock lock(mu_);
  report_ = report;
  identity_.Resources = report;
  return report;
}

domain::HostStamp Runtime::Stamp() const {
  // Three names, not a copy of the whole identity and its digest.
  std::shared_lock lock(mu_);
  return domain::HostStamp{identity_.HostID, identity_.Hostname, identity_.AgentID};
}

void Runtime::SetIdentity(agent::Identity id) {
  std::unique_lock lock(mu_);
  identity_ = std::move(id);
  identityChanges_.fetch_add(1, std::memory_order_release);
}

}  // namespace agentsvc
