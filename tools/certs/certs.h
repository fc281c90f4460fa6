// The certificate and trust tools: the certificates this machine keeps to
// present, this installation's own certificate authority, and the machine's
// trust store. Every tool hangs on one object built once from the host
// adapters record and certDeps, what the certificate tools stand on; the
// changing tools plan first, refuse with the plan's first blocker, and
// leave one journal line on the service log.
#pragma once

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
#include "pki/anchors/anchors.h"
#include "pki/certstore/store.h"
#include "pki/certstore/usage.h"
#include "pki/installca/installca.h"
#include "pki/judge.h"
#include "pki/summary.h"
#include "tools/core/deps.h"
#include "tools/core/reply.h"
#include "tools/core/typed.h"

namespace tools::certs {

// What the certificate tools stand on. The default (newCertDeps) places
// every path under the host root; tests point them at a temporary tree.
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

  // "http://<fqdn or host name>/pki/crl/", or "" when there is neither.
  std::string crlBase() const;
  // The appliance's own names: the FQDN, then the host name, lower-cased,
  // empty ones left out.
  std::vector<std::string> ownNames() const;
};

// The default certDeps: every path under the host root, the configured FQDN
// and host-name override (empty: the system's name). A package-level value
// so the program's modes and the tests reach the same defaults.
extern std::function<certDeps(const std::string& fqdn, const std::string& hostnameOverride)> newCertDeps;

// The stores of cd laid out under a directory that stands for the host root
// as newCertDeps lays them out under the real one; for tests and benchmarks
// that build a fake root.
void placeUnder(certDeps& cd, const std::string& root);

// The ensure configuration of cd at now: the host name and the addresses
// read once, an authority made when there is none, the root not trusted.
installca::Config ensureConfigOf(const certDeps& cd, base::Time now);

// The tool layer's time form: "" for the zero time, else UTC to the second
// with a closing Z.
std::string stamp(base::Time t);

struct CertPaths {
  std::string Fullchain{};
  std::string Key{};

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

// The installation's authority as the views and cert.authority_ensure
// answer it.
struct AuthorityStatus {
  bool Exists = false;
  std::string Problem{};
  pki::Summary Root{};
  pki::Summary Intermediate{};
  bool RootKeyPresent = false;
  std::string RootPEM{};
  bool TrustedHere = false;
  std::string TrustNote{};
  std::string Created{};
  std::string Directory{};
  std::vector<pki::Summary> Retired{};
  std::string CRLURL{};
  std::string PublicDir{};

  static constexpr auto json_fields() {
    using jsonio::F;
    using A = AuthorityStatus;
    return std::tuple{F("exists", &A::Exists),
                      F("problem", &A::Problem),
                      F("root", &A::Root),
                      F("intermediate", &A::Intermediate),
                      F("root_key_present", &A::RootKeyPresent),
                      F("root_pem", &A::RootPEM),
                      F("trusted_here", &A::TrustedHere),
                      F("trust_note", &A::TrustNote),
                      F("created", &A::Created),
                      F("directory", &A::Directory),
                      F("retired", &A::Retired),
                      F("crl_url", &A::CRLURL),
                      F("public_dir", &A::PublicDir)};
  }
};

struct Unreadable {
  std::string Name{};
  std::string Reason{};

  static constexpr auto json_fields() {
    using jsonio::F;
    return std::tuple{F("name", &Unreadable::Name), F("reason", &Unreadable::Reason)};
  }
};

struct CertListReply {
  Reporter Agent{};
  std::string TrustNote{};
  AuthorityStatus Authority{};
  std::vector<CertInfo> Certificates{};
  std::vector<certs::Unreadable> Unreadable{};

  static constexpr auto json_fields() {
    using jsonio::F;
    using R = CertListReply;
    return std::tuple{F("agent", &R::Agent), F("trust_note", &R::TrustNote), F("authority", &R::Authority),
                      F("certificates", &R::Certificates), F("unreadable", &R::Unreadable)};
  }
};

struct CertAuthorityReply {
  Reporter Agent{};
  AuthorityStatus Authority{};
  std::vector<std::string> Services{};
  std::vector<std::string> Names{};

  static constexpr auto json_fields() {
    using jsonio::F;
    using R = CertAuthorityReply;
    return std::tuple{F("agent", &R::Agent), F("authority", &R::Authority), F("services", &R::Services),
                      F("names", &R::Names)};
  }
};

struct TrustListReply {
  Reporter Agent{};
  std::vector<anchors::Anchor> Trusted{};
  std::vector<anchors::Anchor> Untrusted{};
  std::string InstallationRoot{};
  std::string TrustDir{};
  std::string Bundle{};

  static constexpr auto json_fields() {
    using jsonio::F;
    using R = TrustListReply;
    return std::tuple{F("agent", &R::Agent),         F("trusted", &R::Trusted),
                      F("untrusted", &R::Untrusted), F("installation_root", &R::InstallationRoot),
                      F("trust_dir", &R::TrustDir),  F("bundle", &R::Bundle)};
  }
};

struct CertImportReply {
  Reporter Agent{};
  CertInfo Certificate{};
  std::vector<pki::Finding> Warnings{};

  static constexpr auto json_fields() {
    using jsonio::F;
    using R = CertImportReply;
    return std::tuple{F("agent", &R::Agent), F("certificate", &R::Certificate), F("warnings", &R::Warnings)};
  }
};

struct CertExportReply {
  Reporter Agent{};
  std::string Name{};
  std::string Format{};
  bool IncludesKey = false;
  std::string Filename{};
  std::string ContentType{};
  std::string Base64{};
  std::string SHA256{};

  static constexpr auto json_fields() {
    using jsonio::F;
    using R = CertExportReply;
    return std::tuple{F("agent", &R::Agent),       F("name", &R::Name),
                      F("format", &R::Format),     F("includes_key", &R::IncludesKey),
                      F("filename", &R::Filename), F("content_type", &R::ContentType),
                      F("base64", &R::Base64),     F("sha256", &R::SHA256)};
  }
};

struct CertDeleteReply {
  Reporter Agent{};
  std::string Name{};
  bool Deleted = false;
  std::string SHA256{};

  static constexpr auto json_fields() {
    using jsonio::F;
    using R = CertDeleteReply;
    return std::tuple{F("agent", &R::Agent), F("name", &R::Name), F("deleted", &R::Deleted),
                      F("sha256", &R::SHA256)};
  }
};

struct TrustChangeReply {
  Reporter Agent{};
  std::string Name{};
  pki::Summary Anchor{};
  truststore::Change Change{};

  static constexpr auto json_fields() {
    using jsonio::F;
    using R = TrustChangeReply;
    return std::tuple{F("agent", &R::Agent), F("name", &R::Name), F("anchor", &R::Anchor),
                      F("change", &R::Change)};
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

// The group's table over d and cd, with the joined groups' rows, in
// registration order.
std::vector<Row> Rows(const deps& d, const certDeps& cd, const std::vector<Joined>& joined = {});

}  // namespace tools::certs
