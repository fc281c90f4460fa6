#include "cmd/quorvane-host/check.h"

#include "host/facts/kernel.h"
#include "host/usage/kernel.h"
#include "internal/base/log.h"

namespace cmd {

namespace {

std::string report(const AdapterRow& row) {
  switch (row.shows) {
    case Shows::kName:
      return row.name();
    case Shows::kNameAvailability:
      return row.name() + " (" + availability(row.available()) + ")";
    case Shows::kOffer:
      break;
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

// The recorder's source once the sampler runs; before that (-check) a fresh
// default source, which is what the recorder would sample.
base::Error usageAvailable(const std::shared_ptr<usage::Recorder>& rec) {
  return rec ? rec->Available() : usage::Default()->Available();
}

}  // namespace

std::string availability(const base::Error& err) { return err ? "unavailable: " + err.Text() : "available"; }

std::string offerState(const base::Error& err) {
  return err ? "not offered (" + err.Text() + ")" : "offered";
}

std::vector<AdapterRow> adapterTable(const HostDeps& d) {
  return {
      // The read-only adapters: a missing one fails -check.
      {0, "host facts", "host facts from", Shows::kName, true,
       [f = d.facts] { return hostfacts::AdapterName(f); }, [f = d.facts] { return factsMissing(f); }},
      {0, "package ownership", "package ownership from", Shows::kNameAvailability, true,
       [o = d.owners] { return pkgowner::AdapterName(o); },
       [o = d.owners] { return tools::availableOf(o, pkgowner::ErrUnavailable); }},
      {0, "package inventory", "package inventory from", Shows::kNameAvailability, true,
       [p = d.packages] { return pkginventory::AdapterName(p); },
       [p = d.packages] { return tools::availableOf(p, pkginventory::ErrUnavailable); }},
      // Host control: reported, never failing the check.
      {1, "services", "services:", Shows::kOffer, false, {}, [s = d.services] { return s->Available(); }},
      {1,
       "running services",
       "running them:",
       Shows::kOffer,
       false,
       {},
       [r = d.runner] { return r->Available(); }},
      {1,
       "reboot and power off",
       "reboot and power off:",
       Shows::kOffer,
       false,
       {},
       [p = d.power] { return p->Available(); }},
      {2,
       "usage history",
       "usage history:",
       Shows::kOffer,
       false,
       {},
       [u = d.usage] { return usageAvailable(u); }},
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
