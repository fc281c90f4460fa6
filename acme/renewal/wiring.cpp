#include "acme/renewal/wiring.h"

#include "host/root/root.h"
#include "internal/fsutil/files.h"

namespace acmerenewal {

std::string& configPath() {
  static std::string path;
  return path;
}

acmeDeps acmeAdapters(const std::string& path) {
  acmeDeps a;
  // Without a host root nothing of ACME has a place: dir stays empty, and
  // every ACME tool says ACME is not set up rather than write elsewhere.
  auto dir = hostroot::Path(kACMEDir);
  auto live = hostroot::Path(kLiveDir);
  if (dir && live) {
    a.dir = std::move(*dir);
    a.liveDir = std::move(*live);
    a.accounts.Dir = fsutil::Join(a.dir, "accounts");
  }
  a.newDNS = dnsprovider::New;
  acmeConfig cfg = acmeSettingsFor(path);
  a.configNote = std::move(cfg.Note);
  a.webroot = std::move(cfg.Settings.Webroot);
  a.dns = std::move(cfg.Settings.DNSProviders);
  a.endpoint = std::move(cfg.Settings.Endpoint);
  return a;
}

base::Error acmeAvailable(const acmeDeps& a, const certstore::Store& store) {
  if (a.dir.empty()) return base::Error::New("ACME is not set up on this agent");
  return store.Available();
}

}  // namespace acmerenewal
