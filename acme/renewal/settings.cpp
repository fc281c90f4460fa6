/*
 * Reads the acme object out of the configuration file, fills in a missing web root and refuses
 * values that break its rules. loadACMESettings parses, applies the default, then checks, and
 * stops at the first error. acmeSettingsFor wraps it for callers that need settings either way,
 * turning the error into a note.
 */
#include "acme/renewal/settings.h"

#include "config/config.h"
#include "host/root/root.h"
#include "internal/base/text.h"
#include "internal/dns/resolver.h"
#include "internal/netaddr/netaddr.h"
#include "pki/names.h"

namespace acmerenewal {

namespace {

// The configuration file as this reads it: the acme object alone.
struct file {
  acmeSettings Acme;
  static constexpr auto json_fields() { return std::tuple{jsonio::F("acme", &file::Acme)}; }
};

}  // namespace

// Only the outer dots go: ".Example.COM." becomes "example.com", "a..b" stays as it is, and "" or
// "..." gives "".
std::string normalSuffix(const std::string& s) {
  std::string out = base::LowerASCII(s);
  size_t first = out.find_first_not_of('.');
  if (first == std::string::npos) return "";
  size_t last = out.find_last_not_of('.');
  return out.substr(first, last - first + 1);
}

base::Error checkSuffixes(const std::vector<std::string>& suffixes) {
  for (const std::string& s : suffixes) {
    std::string n = normalSuffix(s);
    // The star is looked for separately, so a wildcard is refused whatever CheckIssueName makes of
    // it.
    if (n.empty() || pki::CheckIssueName(n) || n.find('*') != std::string::npos) {
      return base::Fail("acme.endpoint.suffixes: {} is not a DNS suffix", base::Quote(n));
    }
  }
  return {};
}

base::Error acmeEndpointSettings::check() const {
  // With no listen address, BaseURL and Suffixes are not checked either.
  if (Listen.empty()) return {};
  auto hp = netaddr::SplitHostPort(Listen);
  bool ok = hp.ok() && !dns::CanonicalIP(hp->host).empty() && netaddr::IsLoopbackHost(hp->host);
  if (!ok) {
    return base::Fail("acme.endpoint.listen {} must be a loopback host:port (nginx serves it to the network)",
                      base::Quote(Listen));
  }
  if (!BaseURL.empty() && !BaseURL.starts_with("https://")) {
    return base::Fail("acme.endpoint.baseUrl {} must be an https URL", base::Quote(BaseURL));
  }
  return checkSuffixes(Suffixes);
}

std::string defaultWebroot() {
  auto p = hostroot::Path(kDefaultWebroot);
  return p ? *p : std::string(kDefaultWebroot);
}

base::Result<acmeSettings> loadACMESettings(const std::string& path) {
  file f;
  if (auto err = config::LoadJSON(path, f, true)) return err;
  acmeSettings s = std::move(f.Acme);
  // Filled in before the check below, so an empty web root passes and a relative one such as "www"
  // fails.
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
  // Nothing read from the file survives a failure: apart from the web root, the settings keep
  // their initial values.
  out.Settings.Webroot = defaultWebroot();
  out.Note = "the acme section of " + path + ": " + s.error().Text();
  return out;
}

}  // namespace acmerenewal
