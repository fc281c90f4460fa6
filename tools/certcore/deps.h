// What the certificate and ACME tool groups stand on: the dependencies
// record every one of their tools hangs on, and its default under the host
// root.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "acme/renewal/wiring.h"
#include "host/truststore/store.h"
#include "internal/base/error.h"
#include "internal/base/timefmt.h"
#include "pki/certstore/store.h"
#include "pki/certstore/usage.h"
#include "pki/lock.h"

namespace tools::certcore {

// What the certificate and ACME tools stand on. The default (newCertDeps)
// places every path under the host root; tests point them at a temporary
// tree.
struct certDeps {
  std::string authorityDir;
  certstore::Store store;
  // Which configuration files name a stored certificate.
  std::shared_ptr<const certstore::Usage> usage;
  truststore::Store trust;
  // Evaluated at every call: the configured override, or the system's name.
  std::function<std::string()> hostname;
  std::string fqdn;
  std::function<std::vector<std::string>()> addresses;
  std::function<base::Time()> now;
  std::string publicDir;
  std::string revocationDir;
  // Set when the default paths have no place (no host root): every tool
  // then fails with it and nothing is read or written.
  base::Error unplaced;
  // The ACME wiring, made by acmerenewal::acmeAdapters from the -config path.
  acmerenewal::acmeDeps acme;
  // How long a change waits for the authority's lock, and for the ACME lock
  // (a registration, an order, an index sync); tests shorten them.
  std::chrono::milliseconds authorityLockWait = pki::kLockWait;
  std::chrono::milliseconds acmeLockWait = pki::kLockWait;

  // "http://<fqdn or host name>/pki/crl/", or "" when there is neither.
  std::string crlBase() const;
  // The appliance's own names: the FQDN, then the host name, lower-cased,
  // empty ones left out.
  std::vector<std::string> ownNames() const;
};

// The default certDeps: every path under the host root, the configured FQDN
// and host-name override (empty: the system's name). The program's modes and
// the tests reach the same defaults through it.
certDeps newCertDeps(const std::string& fqdn, const std::string& hostnameOverride);

// The stores of cd laid out under a directory that stands for the host root
// as newCertDeps lays them out under the real one; for tests and benchmarks
// that build a fake root.
void placeUnder(certDeps& cd, const std::string& root);

}  // namespace tools::certcore
