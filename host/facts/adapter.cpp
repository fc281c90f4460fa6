// The facts adapter as the rest of the program meets it: the one the wiring
// builds, its name in -check and the start-up log, and the kernel values
// other parts of the agent read through it.
#include "host/facts/kernel.h"

namespace hostfacts {

std::shared_ptr<kernel> Default() {
  auto k = newKernel();
  k->refreshTimeout = std::chrono::seconds(2);
  return k;
}

std::string AdapterName(const std::shared_ptr<Source>& facts) {
  if (!facts) return "<nil>";
  if (auto* u = dynamic_cast<const Unavailable*>(facts.get())) return "nothing (" + u->Reason + ")";
  if (dynamic_cast<const kernel*>(facts.get())) return "*hostfacts.kernel";
  return "*hostfacts.Source";
}

namespace {

// The bindings alone are used here; they hold no state between calls.
const kernel& bindings() {
  static const std::shared_ptr<kernel> k = newKernel();
  return *k;
}

}  // namespace

base::Result<std::string> HostUUID() {
  auto v = bindings().sysctl("kern.hostuuid");
  if (!v) return base::Fail("sysctl kern.hostuuid: {}", base::Cause(v.error()));
  return v;
}

base::Result<bool> Jailed() {
  auto v = bindings().sysctlUint32("security.jail.jailed");
  if (!v) return base::Fail("sysctl security.jail.jailed: {}", base::Cause(v.error()));
  return *v != 0;
}

}  // namespace hostfacts
