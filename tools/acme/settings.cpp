/*
 * Reads the acme object of the configuration file and checks web root, endpoint and DNS providers
 * in that order, stopping at the first fault. loadACMESettings returns that fault as an error;
 * acmeSettingsFor turns it into a note beside default settings.
 */
#include "tools/acme/settings.h"

#include "config/config.h"
#include "host/root/root.h"
#include "internal/base/text.h"

namespace tools::acme {

namespace {

// The configuration file as this reads it: the acme object alone.
struct file {
  acmeSettings Acme;
  static constexpr auto json_fields() { return std::tuple{jsonio::F("acme", &file::Acme)}; }
};

}  // namespace

std::string defaultWebroot() {
  auto p = hostroot::Path(kDefaultWebroot);
  return p ? *p : std::string(kDefaultWebroot);
}

base::Result<acmeSettings> loadACMESettings(const std::string& path) {
  file f;
  if (auto err = config::LoadJSON(path, f, true)) return err;
  acmeSettings s = std::move(f.Acme);
  // Comes before the absolute-path check, so an empty web root gets the default while "srv/acme"
  // is refused.
  if (s.Webroot.empty()) s.Webroot = defaultWebroot();
  if (!s.Webroot.starts_with("/")) {
    return base::Fail("acme.webroot {} is not an absolute path", base::Quote(s.Webroot));
  }
  if (auto err = s.Endpoint.check()) return err;
  if (auto err = s.DNSProviders.Check()) return err;
  return s;
}

acmeConfig acmeSettingsFor(const std::string& path) {
  auto s = loadACMESettings(path);
  if (s) return {std::move(*s), ""};
  acmeConfig out;
  out.Settings.Webroot = defaultWebroot();
  out.Note = "the acme section of " + path + ": " + s.error().Text();
  return out;
}

}  // namespace tools::acme
