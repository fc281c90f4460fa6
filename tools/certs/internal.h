// What the certificate tools share behind their table: the argument record
// of the store and trust tools, the parameter tables, the views and the
// handlers of those tools, over the object in tools/certcore.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "acme/renewal/plan.h"
#include "host/truststore/reading.h"
#include "internal/jsonio/describe.h"
#include "mcp/context.h"
#include "mcp/registry.h"
#include "pki/authority.h"
#include "pki/material.h"
#include "tools/certcore/acme_engine.h"
#include "tools/certcore/certs.h"
#include "tools/certcore/deps.h"
#include "tools/certcore/params.h"
#include "tools/certcore/row.h"
#include "tools/certs/certs.h"
#include "tools/core/args.h"
#include "tools/core/kept.h"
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

// Limits the plans enforce and the help texts state, beside
// kMaxPasswordBytes and kMaxIssueNames, which the shared schema hooks bound.
inline constexpr size_t kMinPasswordChars = 12;
inline constexpr size_t kMaxCSRBytes = 16384;

using acmerenewal::kReservedPrefix;
// The name the installation's own root is trusted under.
inline constexpr std::string_view kInstallationRootName = "quorvane-installation-root";

// Whether a password that protects a file leaving the machine is out of
// bounds: fewer than kMinPasswordChars code points or more than
// kMaxPasswordBytes bytes.
bool weakPassword(std::string_view password);

// The export formats, in the order the schema and messages list them.
const std::vector<std::string>& exportFormats();

// cert.preflight's parameters: action, one of actions, then every other
// tool's, then joined (the joined groups' own), all optional.
std::vector<Param> preflightParams(const std::vector<std::string>& actions, const std::vector<Param>& joined);
// Copies with Required cleared.
std::vector<Param> optionalAll(const std::vector<Param>& in);

// The schema hooks.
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

// The finding id of a store error, and of a trust store error.
std::string storeFailure(const base::Error& err);
std::string trustFailure(const base::Error& err);

// The store's entry of that name; none after blocking p with why it cannot
// be had.
std::optional<certstore::Entry> storedEntry(certcore::plan& p, const certstore::Store& store,
                                            const std::string& name);
// Absent when key is the key of e's certificate; otherwise says that it is
// not and what to do. This agent writes an entry's key and certificate
// together, so a pair that does not match was changed outside it.
base::Error keyOfLeaf(const certstore::Entry& e, const pki::Key& key);
// Whether this agent can change the trust store; when it cannot, p
// withdraws the tool and says why.
bool trustWritable(certcore::plan& p, const truststore::Store& ts);

// What trust.list's answer is made from.
struct trustListFrom {
  // What a call reads before it builds anything; a kept answer stands for a
  // call that reads all of it the same.
  struct readings {
    // Held, so that no later reading can take its place at its address.
    std::shared_ptr<const truststore::Reading> from;
    std::string root;  // the installation root's fingerprint, or empty
    Reporter agent;

    bool operator==(const readings&) const = default;
  } read;
  // Each anchor's end and the days left the reply gives it.
  std::vector<std::pair<base::Time, int64_t>> days;
};

// cert.list's judgements of its entries (Certs::judge, and whether each
// key is its certificate's), made from one reading of the certificate
// store, one of the trust store and one installation root, and kept until
// the first second at which a certificate they involve starts or stops
// being valid: judging checks signatures and keys, and nothing else it
// depends on moves (a key file's change is a new reading of the store).
class chainJudgements {
 public:
  // What is judged of each of a listing's entries, in its order.
  struct verdicts {
    std::vector<certcore::judgedEntry> chains;
    // Empty, or why the entry's key cannot serve its certificate
    // (keyOfLeaf); a key that cannot be read is not judged here.
    std::vector<std::string> keys;
  };
  // The verdicts on listing's entries, read from store, at `at`, against
  // the trusted certificates of trust.
  std::shared_ptr<const verdicts> Get(const std::shared_ptr<const certstore::Listing>& listing,
                                      const std::shared_ptr<const truststore::Reading>& trust,
                                      const pki::Cert& root, base::Time at, const certstore::Store& store);

 private:
  struct judged {
    // Held, so that no later reading can take their place at their address.
    std::shared_ptr<const certstore::Listing> listing;
    std::shared_ptr<const truststore::Reading> trust;
    pki::Cert root;
    int64_t from = 0, until = 0;  // the seconds [from, until) the judgements hold in
    verdicts entries;
  };
  std::mutex mu_;
  std::shared_ptr<const judged> kept_;
};

// The ensure configuration of c's dependencies at c's time.
inline installca::Config ensureConfig(const certcore::Certs& c) { return ensureConfigOf(c.cd(), c.now()); }

// The views.
AuthorityStatus authority(const certcore::Certs& c);
// The same of an authority the caller has opened already.
AuthorityStatus authorityOf(const certcore::Certs& c,
                            const base::Result<std::shared_ptr<const pki::Authority>>& opened);
// The same at `at`, where trust is the reading of the trust store the
// caller holds.
AuthorityStatus authorityOf(const certcore::Certs& c,
                            const base::Result<std::shared_ptr<const pki::Authority>>& opened, base::Time at,
                            const std::shared_ptr<const truststore::Reading>& trust);
// cert.list's answer: judged keeps its judgements between calls, and k
// its encoding while the answer comes out the same.
base::Result<mcp::Reply> certListReply(const certcore::Certs& c, chainJudgements& judged,
                                       KeptReply<CertListReply>& k);
base::Result<TrustListReply> trustList(const certcore::Certs& c);
// trust.list's answer: encoded once for each reading of the trust store,
// installation root, reporter and days left, kept in k, then served as it
// is.
base::Result<mcp::Reply> trustListReply(const certcore::Certs& c, KeptReply<trustListFrom>& k);
CertAuthorityReply authorityReply(const certcore::Certs& c);

// cert.import
certcore::plan planImport(const certcore::Certs& c, const certArgs& a);
base::Result<CertImportReply> importCert(const certcore::Certs& c, const mcp::Context* ctx,
                                         const certArgs& a);
// cert.export
certcore::plan planExport(const certcore::Certs& c, const certArgs& a);
base::Result<CertExportReply> exportCert(const certcore::Certs& c, const mcp::Context* ctx,
                                         const certArgs& a);
// cert.delete
certcore::plan planDelete(const certcore::Certs& c, const certArgs& a);
base::Result<CertDeleteReply> deleteCert(const certcore::Certs& c, const mcp::Context* ctx,
                                         const certArgs& a);
// trust.add and trust.remove
certcore::plan planTrustAdd(const certcore::Certs& c, const certArgs& a);
base::Result<TrustChangeReply> trustAdd(const certcore::Certs& c, const mcp::Context* ctx, const certArgs& a);
certcore::plan planTrustRemove(const certcore::Certs& c, const certArgs& a);
base::Result<TrustChangeReply> trustRemove(const certcore::Certs& c, const mcp::Context* ctx,
                                           const certArgs& a);

// Reading cert.import's material from its arguments.
base::Result<pki::Material> material(const certArgs& a);
base::Result<pki::Material> keylessMaterial(const certArgs& a);
base::Result<pki::Material> withKey(pki::Material m, const certArgs& a);

}  // namespace tools::certs
