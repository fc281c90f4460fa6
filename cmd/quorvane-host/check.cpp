#include "cmd/quorvane-host/check.h"

#include "host/facts/kernel.h"

namespace cmd {

std::string adapterName(const std::shared_ptr<hostfacts::Source>& facts) {
  if (!facts) return "<nil>";
  if (auto* u = dynamic_cast<hostfacts::Unavailable*>(facts.get())) return "nothing (" + u->Reason + ")";
  if (dynamic_cast<hostfacts::kernel*>(facts.get())) return "*hostfacts.kernel";
  return "*hostfacts.Source";
}

std::string availability(const base::Error& err) { return err ? "unavailable: " + err.Text() : "available"; }

std::string offerState(const base::Error& err) { return err ? "not offered (" + err.Text() + ")" : "offered"; }

base::Error packageOwnershipMissing() {
  static const base::Error err = base::Error::New("package ownership is not built into this version");
  return err;
}

base::Error packageInventoryMissing() {
  static const base::Error err = base::Error::New("the package inventory is not built into this version");
  return err;
}

base::Error usageMissing() {
  static const base::Error err = base::Error::New("usage metrics are not built into this version");
  return err;
}

int checkAdapters(std::ostream& out, const std::shared_ptr<hostfacts::Source>& facts) {
  // The package adapters are not in this version: they answer as missing
  // adapters do, and fail the check.
  base::Error owners = packageOwnershipMissing();
  base::Error packages = packageInventoryMissing();
  bool factsMissing = !facts || dynamic_cast<hostfacts::Unavailable*>(facts.get()) != nullptr;
  int code = (owners || packages || factsMissing) ? 1 : 0;
  out << "host facts: " << adapterName(facts) << "\n"
      << "package ownership: <nil> (" << availability(owners) << ")\n"
      << "package inventory: <nil> (" << availability(packages) << ")\n";
  return code;
}

void reportControl(std::ostream& out, const std::function<HostControl()>& factory) {
  HostControl hc = factory();
  out << "services: " << offerState(hc.services->Available()) << "\n"
      << "running services: " << offerState(hc.runner->Available()) << "\n"
      << "reboot and power off: " << offerState(hc.init->Available()) << "\n";
}

void reportUsage(std::ostream& out) { out << "usage history: " << offerState(usageMissing()) << "\n"; }

}  // namespace cmd
