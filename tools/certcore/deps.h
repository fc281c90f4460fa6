// What the certificate and ACME tool groups stand on: the dependencies
// record every one of their tools hangs on (and its default under the host
// root), the records both groups answer with, and how a group joins the
// certificate group's table.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "acme/renewal/renew.h"
#include "acme/renewal/wiring.h"
#include "host/truststore/store.h"
#include "internal/base/error.h"
#include "internal/base/timefmt.h"
#include "internal/jsonio/describe.h"
#include "pki/certstore/store.h"
#include "pki/certstore/usage.h"
#include "pki/lock.h"
#include "pki/summary.h"
#include "tools/core/deps.h"
#include "tools/core/typed.h"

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

struct CertPaths {
  std::string Fullchain{};
  std::string Key{};

  bool operator==(const CertPaths&) const = default;

  static constexpr auto json_fields() {
    using jsonio::F;
    return std::tuple{F("fullchain", &CertPaths::Fullchain), F("key", &CertPaths::Key)};
  }
};

// One kept certificate as every certificate tool answers it. Never holds
// key material.
struct CertInfo {
  std::string Name{};
  std::string Purpose{};
  std::string Source{};
  std::string Service{};
  std::string Created{};
  std::string Renewed{};
  pki::Summary Certificate{};
  std::vector<pki::Summary> Chain{};
  std::string ChainStatus{};
  bool KeyPresent = false;
  std::string Revoked{};
  std::vector<std::string> UsedBy{};
  std::string UsageNote{};
  CertPaths Paths{};
  // An ACME entry's state; absent for every other certificate.
  std::optional<acmerenewal::ACMEInfo> ACME{};

  bool operator==(const CertInfo&) const = default;

  static constexpr auto json_fields() {
    using jsonio::F;
    using C = CertInfo;
    return std::tuple{F("name", &C::Name),
                      F("purpose", &C::Purpose),
                      F("source", &C::Source),
                      F("service", &C::Service),
                      F("created", &C::Created),
                      F("renewed", &C::Renewed),
                      F("certificate", &C::Certificate),
                      F("chain", &C::Chain),
                      F("chain_status", &C::ChainStatus),
                      F("key_present", &C::KeyPresent),
                      F("revoked", &C::Revoked),
                      F("used_by", &C::UsedBy),
                      F("usage_note", &C::UsageNote),
                      F("paths", &C::Paths),
                      F("acme", &C::ACME, jsonio::kSkipEmpty)};
  }
};

struct Unreadable {
  std::string Name{};
  std::string Reason{};

  bool operator==(const Unreadable&) const = default;

  static constexpr auto json_fields() {
    using jsonio::F;
    return std::tuple{F("name", &Unreadable::Name), F("reason", &Unreadable::Reason)};
  }
};

class Certs;

// A tool group whose rows join this group's table (the ACME tools): made
// over the group's object, registered after the group's own rows and before
// its meta tools, listed by cert.capabilities and offered by cert.preflight
// like the group's own.
struct Joined {
  std::function<std::vector<Row>(std::shared_ptr<const Certs>)> rows;
  // The parameters cert.preflight takes for these rows beyond the group's
  // own, in the order its schema lists them.
  std::vector<Param> preflightParams;
};

}  // namespace tools::certcore
