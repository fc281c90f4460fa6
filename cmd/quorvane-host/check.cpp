#include "cmd/quorvane-host/check.h"

namespace cmd {

std::string availability(const base::Error& err) { return err ? "unavailable: " + err.Text() : "available"; }

std::string offerState(const base::Error& err) { return err ? "not offered (" + err.Text() + ")" : "offered"; }

int checkAdapters(std::ostream& out) {
  // This version has no host facts, package ownership or package inventory
  // adapter yet: each is reported as absent, and their absence fails the
  // check as a missing adapter does.
  base::Error owners = base::Error::New("package ownership is not built into this version");
  base::Error packages = base::Error::New("the package inventory is not built into this version");
  out << "host facts: <nil>\n"
      << "package ownership: <nil> (" << availability(owners) << ")\n"
      << "package inventory: <nil> (" << availability(packages) << ")\n";
  return 1;
}

void reportControl(std::ostream& out, const std::function<HostControl()>& factory) {
  HostControl hc = factory();
  out << "services: " << offerState(hc.services->Available()) << "\n"
      << "running services: " << offerState(hc.runner->Available()) << "\n"
      << "reboot and power off: " << offerState(hc.init->Available()) << "\n";
}

void reportUsage(std::ostream& out) {
  out << "usage history: " << offerState(base::Error::New("usage metrics are not built into this version")) << "\n";
}

}  // namespace cmd
