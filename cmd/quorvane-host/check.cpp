#include "cmd/quorvane-host/check.h"

#include "host/facts/kernel.h"
#include "internal/base/log.h"

namespace cmd {

namespace {

std::string report(const AdapterRow& row) {
  switch (row.shows) {
    case Shows::kName: return row.name();
    case Shows::kNameAvailability: return row.name() + " (" + availability(row.available()) + ")";
    case Shows::kOffer: break;
  }
  return offerState(row.available());
}

// The facts tools are always offered; only the placeholder that stands for
// an adapter that could not be built fails the check.
base::Error factsMissing(const std::shared_ptr<hostfacts::Source>& facts) {
  if (!facts) return base::Error::New("no facts adapter was built");
  if (auto* u = dynamic_cast<const hostfacts::Unavailable*>(facts.get())) return base::Error::New(u->Reason);
  return {};
}

}  // namespace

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

std::vector<AdapterRow> adapterTable(const tools::deps& d) {
  auto nil = [] { return std::string("<nil>"); };
  return {
      // The read-only adapters: a missing one fails -check.
      {0, "host facts", "host facts from", Shows::kName, true, [f = d.facts] { return hostfacts::AdapterName(f); },
       [f = d.facts] { return factsMissing(f); }},
      {0, "package ownership", "package ownership from", Shows::kNameAvailability, true, nil, packageOwnershipMissing},
      {0, "package inventory", "package inventory from", Shows::kNameAvailability, true, nil, packageInventoryMissing},
      // Host control: reported, never failing the check.
      {1, "services", "services:", Shows::kOffer, false, {}, [s = d.services] { return s->Available(); }},
      {1, "running services", "running them:", Shows::kOffer, false, {}, [r = d.runner] { return r->Available(); }},
      {1, "reboot and power off", "reboot and power off:", Shows::kOffer, false, {},
       [p = d.power] { return p->Available(); }},
      {2, "usage history", "usage history:", Shows::kOffer, false, {}, usageMissing},
  };
}

int checkAdapters(std::ostream& out, const std::vector<AdapterRow>& table) {
  int code = 0;
  for (const auto& row : table) {
    if (row.required && row.available()) code = 1;
    out << row.check << ": " << report(row) << "\n";
  }
  return code;
}

void logAdapters(const std::vector<AdapterRow>& table) {
  std::string line;
  for (size_t i = 0; i < table.size(); ++i) {
    line += line.empty() ? "host: " : "; ";
    line += table[i].log + " " + report(table[i]);
    if (i + 1 == table.size() || table[i + 1].logLine != table[i].logLine) {
      base::Log(line);
      line.clear();
    }
  }
}

}  // namespace cmd
