// What the ACME tools, the ACME renewal, the acme-live index and the ACME
// endpoint stand on: one record made once from the configuration file's
// acme object and the host root, copied into the certificate tools'
// dependencies and never changed afterwards.
#pragma once

#include <string>

#include "acme/client/accounts.h"
#include "acme/client/client.h"
#include "acme/dnsprovider/config.h"
#include "acme/dnsprovider/provider.h"
#include "acme/renewal/settings.h"
#include "acme/server/server.h"
#include "internal/base/error.h"
#include "pki/certstore/store.h"

namespace acmerenewal {

// The ACME directory, the acme-live index and the PKI directory they share,
// as FreeBSD paths; each is placed under the host root.
inline constexpr std::string_view kACMEDir = "/var/db/quorvane/pki/acme";
inline constexpr std::string_view kLiveDir = "/var/db/quorvane/pki/acme-live";

struct acmeDeps {
  // The registered accounts: dir joined with "accounts". Its parent holds
  // the ACME lock (pki::Lock on accounts.Dir).
  acmecert::Accounts accounts;
  // Empty: ACME is not set up here (no host root to place it under).
  std::string dir;
  std::string liveDir;
  std::string webroot;
  dnsprovider::Set dns;
  // Why the acme object was set aside ("the acme section of <path>:
  // <reason>"); empty when it was used.
  std::string configNote;
  // Without an HTTP client of its own: each operation makes the default one.
  acmecert::Client client;
  // How the dns-01 solver makes its provider; tests put a stand-in here.
  dnsprovider::NewFunc newDNS;
  acmeEndpointSettings endpoint;
  // Unset: the endpoint's server fetches http-01 answers itself.
  acmeserver::HTTPGetter endpointGet;
};

// The -config path as the command line gave it ("" when none). The program
// sets it once, right after reading its options and before any certDeps is
// made, so serve mode and the authority jobs read the same acme object.
std::string& configPath();

// The wiring over the configuration file at path: read once, a bad acme
// object set aside whole with the note saying why. Never fails, logs
// nothing.
acmeDeps acmeAdapters(const std::string& path);

// Why no ACME tool can act here, or none: ACME not set up, or the
// certificate store not usable (a store directory not there yet is usable).
base::Error acmeAvailable(const acmeDeps& a, const certstore::Store& store);

}  // namespace acmerenewal
