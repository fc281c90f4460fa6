// The "acme" object of the agent's configuration file: the http-01 web
// root, the DNS providers and the internal ACME endpoint. A bad object never
// stops the agent: it is set aside whole, the defaults apply, and a note
// tells the ACME tools' callers why.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "acme/dnsprovider/config.h"
#include "internal/base/error.h"
#include "internal/jsonio/describe.h"

namespace acmerenewal {

// The web root nginx serves at /.well-known/acme-challenge/, as a FreeBSD
// path; it is placed under the host root.
inline constexpr std::string_view kDefaultWebroot = "/var/db/acme/challenges";

// acme.endpoint: all empty leaves the internal ACME endpoint off.
struct acmeEndpointSettings {
  std::string Listen;
  std::string BaseURL;
  std::vector<std::string> Suffixes;

  // listen a loopback address literal and port, baseUrl https when set,
  // every suffix a DNS name; nothing is looked at when listen is empty.
  base::Error check() const;

  static constexpr auto json_fields() {
    using jsonio::F;
    return std::tuple{F("listen", &acmeEndpointSettings::Listen),
                      F("baseUrl", &acmeEndpointSettings::BaseURL),
                      F("suffixes", &acmeEndpointSettings::Suffixes)};
  }
};

// A suffix as the endpoint compares names with it: lower-cased, without
// leading and trailing dots.
std::string normalSuffix(const std::string& s);

// The suffixes check: each lower-cased and stripped of leading and trailing
// dots must be a DNS name without "*".
base::Error checkSuffixes(const std::vector<std::string>& suffixes);

struct acmeSettings {
  std::string Webroot;
  dnsprovider::Set DNSProviders;
  acmeEndpointSettings Endpoint;

  static constexpr auto json_fields() {
    using jsonio::F;
    return std::tuple{F("webroot", &acmeSettings::Webroot), F("dnsProviders", &acmeSettings::DNSProviders),
                      F("endpoint", &acmeSettings::Endpoint)};
  }
};

// The default web root under the host root; the FreeBSD path itself when
// there is no host root (nothing of ACME acts then: its directory has no
// place either).
std::string defaultWebroot();

// Reads the acme object of the configuration file at path. No path, a
// missing file or no acme key give the defaults; a file that cannot be read
// or decoded, or a relative web root, is an error (and empty settings).
base::Result<acmeSettings> loadACMESettings(const std::string& path);

// What the ACME wiring takes from the configuration: the settings, or, when
// they cannot be used, the defaults throughout and the note "the acme
// section of <path>: <reason>".
struct acmeConfig {
  acmeSettings Settings;
  std::string Note;
};
acmeConfig acmeSettingsFor(const std::string& path);

}  // namespace acmerenewal
