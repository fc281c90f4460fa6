#include "cmd/quorvane-host/wiring.h"

#include "cmd/quorvane-host/check.h"
#include "cmd/quorvane-host/factories.h"
#include "cmd/quorvane-host/observe.h"
#include "internal/base/log.h"
#include "host/facts/facts.h"
#include "host/facts/kernel.h"

namespace cmd {

std::string adapterName(const std::shared_ptr<hostfacts::Source>& facts) {
  if (!facts) return "<nil>";
  if (auto* u = dynamic_cast<hostfacts::Unavailable*>(facts.get())) return "nothing (" + u->Reason + ")";
  if (dynamic_cast<hostfacts::kernel*>(facts.get())) return "*hostfacts.kernel";
  return "*hostfacts.Source";
}

base::Error registerHostGroups(mcp::Registry& reg, const deps& d) {
  registerArtifacts(reg, d);
  using Group = base::Error (*)(mcp::Registry&, const deps&);
  // The package, control and metrics groups join this table as they are built.
  static constexpr Group kGroups[] = {registerInfo, registerStorage};
  for (Group g : kGroups) {
    if (base::Error err = g(reg, d)) return err;
  }
  return {};
}

deps buildDeps(std::function<agent::Identity()> identity, std::function<domain::HostStamp()> stamp) {
  HostControl hc = hostControlFactory();
  deps d;
  d.facts = hostfacts::Default();
  d.identity = std::move(identity);
  d.stamp = std::move(stamp);
  d.services = hc.services;
  d.runner = hc.runner;
  d.power = power::NewController(hc.init);
  d.guard = defaultGuard();
  d.logf = [](const std::string& line) { base::Log(line); };
  return d;
}

base::Error registerTools(agentsvc::Runtime& rt, mcp::Registry& reg) {
  deps d = buildDeps([&rt] { return rt.ID(); }, [&rt] { return rt.Stamp(); });

  base::Logf("host: host facts from {}; package ownership from {} ({}); package inventory from {} ({})",
             adapterName(d.facts), "<nil>", availability(packageOwnershipMissing()), "<nil>",
             availability(packageInventoryMissing()));
  base::Logf("host: services: {}; running them: {}; reboot and power off: {}", offerState(d.services->Available()),
             offerState(d.runner->Available()), offerState(d.power->Available()));
  base::Logf("host: usage history: {}", offerState(usageMissing()));

  return registerHostGroups(reg, d);
}

agent::ResourceReport reportResources(agentsvc::Runtime&) { return artifactResources(); }

}  // namespace cmd
