#include "host/facts/kernel.h"

namespace hostfacts {

namespace {

// The bindings alone are used here; they hold no state between calls.
const kernel& bindings() {
  static const std::shared_ptr<kernel> k = newKernel();
  return *k;
}

}  // namespace

base::Result<std::string> HostUUID() {
  auto v = bindings().sysctl("kern.hostuuid");
  if (!v) return base::Errorf("sysctl kern.hostuuid: {}", base::W(v.error()));
  return v;
}

base::Result<bool> Jailed() {
  auto v = bindings().sysctlUint32("security.jail.jailed");
  if (!v) return base::Errorf("sysctl security.jail.jailed: {}", base::W(v.error()));
  return *v != 0;
}

}  // namespace hostfacts
