// What the certificate tools share behind their table: the argument record,
// the parameter tables, the plan of one call and the object every handler
// hangs on.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "acme/renewal/plan.h"
#include "acme/renewal/renew.h"
#include "internal/jsonio/describe.h"
#include "mcp/context.h"
#include "mcp/registry.h"
#include "pki/material.h"
#include "tools/certs/certs.h"
#include "tools/core/args.h"
#include "tools/core/spec.h"

namespace tools::certs {

// The arguments of cert.import, cert.export, cert.delete, trust.add,
// trust.remove and cert.authority_ensure; each takes only the names of its
// parameter list.
struct certArgs {
  std::string Name{};
  std::string Purpose{};
  std::string PEM{};
  std::string DER{};
  std::string PKCS12{};
  std::string PKCS7{};
  std::string KeyPEM{};
  std::string Password{};
  std::string Format{};
  bool IncludeKey = false;
  std::string Confirm{};

  static constexpr auto json_fields() {
    using jsonio::F;
    using A = certArgs;
    return std::tuple{F("name", &A::Name),      F("purpose", &A::Purpose),
                      F("pem", &A::PEM),        F("der", &A::DER),
                      F("pkcs12", &A::PKCS12),  F("pkcs7", &A::PKCS7),
                      F("key_pem", &A::KeyPEM), F("password", &A::Password),
                      F("format", &A::Format),  F("includeKey", &A::IncludeKey),
                      F("confirm", &A::Confirm)};
  }
};

// The most argument bytes a certificate tool with arguments reads: the
// material limit in base64 (4/3 of it, rounded down) and 4096 bytes for the
// rest of the arguments.
inline constexpr size_t kCertArgsLimit = pki::kMaxMaterialBytes * 4 / 3 + 4096;

// Limits the plans enforce and the help texts state.
inline constexpr size_t kMinPasswordChars = 12;
inline constexpr size_t kMaxPasswordBytes = 1024;
inline constexpr size_t kMaxCSRBytes = 16384;
inline constexpr size_t kMaxIssueNames = 32;

using acmerenewal::kReservedPrefix;
// The name the installation's own root is trusted under.
inline constexpr std::string_view kInstallationRootName = "quorvane-installation-root";

// Whether a password that protects a file leaving the machine is out of
// bounds: fewer than kMinPasswordChars code points or more than
// kMaxPasswordBytes bytes.
bool weakPassword(std::string_view password);

// The export formats, in the order the schema and messages list them.
const std::vector<std::string>& exportFormats();

// A parameter record of type string, and one of type boolean.
Param textParam(std::string name, std::string title, bool required, std::string help);
Param flagParam(std::string name, std::string title, std::string help,
                std::optional<bool> def = std::nullopt);
// The schema's property of that name when it is an object, else null.
boost::json::object* schemaProperty(boost::json::object& schema, std::string_view name);

// The dry_run and confirm records the phase-2, distrust and ACME tools
// share.
const Param& dryRunRecord();
const Param& confirmRecord();
// cert.preflight's parameters: action, one of actions, then every other
// tool's, then joined (the joined groups' own), all optional.
std::vector<Param> preflightParams(const std::vector<std::string>& actions, const std::vector<Param>& joined);
// Copies with Required cleared.
std::vector<Param> optionalAll(const std::vector<Param>& in);

// The schema hooks.
void closeCertInput(boost::json::object& schema);
void closeCertPreflightInput(boost::json::object& schema);
// The bounds of csr_pem and master, which cert.master_intermediate and
// cert.preflight both take: the longest request read and the master name
// the authority accepts.
void boundMasterInput(boost::json::object& schema);

// One or more dot-separated lower-case host-name labels, optionally after
// "*.".
const std::regex& hostNamePattern();
// Each reload outcome in plain words.
const std::map<std::string, std::string, std::less<>>& reloadLabels();

// How every certificate tool with arguments reads them: at most
// kCertArgsLimit bytes, and only the names of params.
inline ArgRules certRules(const std::vector<Param>& params) {
  return ArgRules{.maxBytes = kCertArgsLimit, .only = &params};
}

// cert.preflight's check of the arguments it hands one tool: one JSON object
// whose names are action and the tool's own parameters.
base::Error preflightNames(std::string_view raw, const std::vector<Param>& params, std::string_view tool);

// The finding id of a store error, and of a trust store error.
std::string storeFailure(const base::Error& err);
std::string trustFailure(const base::Error& err);

// The plan of one certificate call, and what it read for the deed.
struct plan : acmerenewal::Plan {
  pki::Material material;                      // cert.import
  pki::Checked checked;                        // cert.import
  certstore::Entry entry;                      // cert.export, cert.delete
  truststore::Certificate cert;                // trust.add, trust.remove
  std::vector<acmerenewal::ACMERenewal> acme;  // cert.renew: the planned ACME rows

  // The first blocker as the call's refusal; absent without one.
  base::Error refusal() const;
};

// The leaf, then the certificates of chain that issued it, one by one up
// to a self-signed one or the last issuer chain holds. Certificates of
// chain off that path are left out; a chain.pem that does not hold the
// leaf's issuer gives the leaf alone, which the check calls incomplete.
std::vector<pki::Cert> issuerPath(const pki::Cert& leaf, const std::vector<pki::Cert>& chain);

// trust.list's reply as last encoded, and everything it was made from.
struct keptTrustList {
  std::mutex mu;
  // Held, so that no later snapshot can take its place at its address.
  std::shared_ptr<const truststore::Snapshot> from;
  std::string root;  // the installation root's fingerprint, or empty
  Reporter agent;
  // Each anchor's end and the days left the reply gives it.
  std::vector<std::pair<base::Time, int64_t>> days;
  std::shared_ptr<const std::string> bytes;
};

class Certs {
 public:
  Certs(deps d, certDeps cd) : d_(std::move(d)), cd_(std::move(cd)) {}

  const certDeps& cd() const { return cd_; }
  const deps& d() const { return d_; }
  base::Time now() const { return cd_.now ? cd_.now() : base::Time::Now(); }
  Reporter reporter() const { return reporterOf(identityOf(d_)); }

  // One journal line; extra is empty or "key=value " pairs.
  void journal(const mcp::Context* ctx, std::string_view tool, std::string_view target,
               std::string_view outcome, const base::Error& err, std::string_view extra) const;
  // Journals the plan's first blocker as refused and returns it.
  base::Error refuse(const mcp::Context* ctx, std::string_view tool, std::string_view target,
                     const plan& p) const;
  PreflightReply preflightReply(std::string_view action, const plan& p) const;

  // Why no ACME tool can act here; none when ACME can.
  base::Error acmeAvailable() const { return acmerenewal::acmeAvailable(cd_.acme, cd_.store); }

  // The certificates this machine trusts, and a note when the trust store
  // cannot be read (the pool is then empty).
  std::pair<std::vector<pki::Cert>, std::string> trustedPool() const;
  // The configuration files that name the entry, and a note when that
  // cannot be read (the list is then empty).
  std::pair<std::vector<std::string>, std::string> inUse(const certstore::Entry& e) const;
  CertInfo info(const std::vector<pki::Cert>& pool, const pki::Cert& installationRoot,
                const certstore::Entry& e) const;
  pki::Cert installationRoot() const;

 private:
  deps d_;
  certDeps cd_;
};

// The ensure configuration of c's dependencies at c's time.
inline installca::Config ensureConfig(const Certs& c) { return ensureConfigOf(c.cd(), c.now()); }

// The views.
AuthorityStatus authority(const Certs& c);
// The same of an authority the caller has opened already.
AuthorityStatus authorityOf(const Certs& c,
                            const base::Result<std::shared_ptr<const pki::Authority>>& opened);
base::Result<CertListReply> list(const Certs& c);
base::Result<TrustListReply> trustList(const Certs& c);
// trust.list's answer: encoded once for each reading of the trust store,
// installation root, reporter and days left, kept in k, then served as it
// is.
base::Result<mcp::Reply> trustListReply(const Certs& c, keptTrustList& k);
CertAuthorityReply authorityReply(const Certs& c);

// cert.import
plan planImport(const Certs& c, const certArgs& a);
base::Result<CertImportReply> importCert(const Certs& c, const mcp::Context* ctx, const certArgs& a);
// cert.export
plan planExport(const Certs& c, const certArgs& a);
base::Result<CertExportReply> exportCert(const Certs& c, const mcp::Context* ctx, const certArgs& a);
// cert.delete
plan planDelete(const Certs& c, const certArgs& a);
base::Result<CertDeleteReply> deleteCert(const Certs& c, const mcp::Context* ctx, const certArgs& a);
// trust.add and trust.remove
plan planTrustAdd(const Certs& c, const certArgs& a);
base::Result<TrustChangeReply> trustAdd(const Certs& c, const mcp::Context* ctx, const certArgs& a);
plan planTrustRemove(const Certs& c, const certArgs& a);
base::Result<TrustChangeReply> trustRemove(const Certs& c, const mcp::Context* ctx, const certArgs& a);

// Reading cert.import's material from its arguments.
base::Result<pki::Material> material(const certArgs& a);
base::Result<pki::Material> keylessMaterial(const certArgs& a);
base::Result<pki::Material> withKey(pki::Material m, const certArgs& a);

}  // namespace tools::certs
