// The certificate and trust tools: the certificates this machine keeps to
// present, this installation's own certificate authority, and the machine's
// trust store. Every tool hangs on one object (tools/certcore) built once
// from the host adapters record and certDeps, what the certificate tools
// stand on; the changing tools plan first, refuse with the plan's first blocker, and
// leave one journal line on the service log.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "host/truststore/store.h"
#include "internal/base/error.h"
#include "internal/jsonio/describe.h"
#include "pki/anchors/anchors.h"
#include "pki/installca/installca.h"
#include "pki/judge.h"
#include "pki/summary.h"
#include "tools/certcore/deps.h"
#include "tools/certcore/joined.h"
#include "tools/certcore/replies.h"
#include "tools/core/deps.h"
#include "tools/core/reply.h"
#include "tools/core/typed.h"

namespace tools::certs {

// The ensure configuration of cd at now: the host name and the addresses
// read once, an authority made when there is none, the root not trusted.
installca::Config ensureConfigOf(const certcore::certDeps& cd, base::Time now);

// Settles what a crash of an earlier run left in the authority, the
// certificate store and beside the published files, logging what it put
// back or removed, before any tool looks at them: the agent runs it at
// start. The authority is settled only when its lock is free at once (a
// process holding it settles its own change); the store's leftovers name
// their maker and are settled either way. Under that lock it then issues
// the revocation lists that are due (installca::PublishDue). Its error says
// which of the two failed: "an interrupted change could not be settled:
// ...", or the lists' own sentence.
base::Error settleAtStart(const certcore::certDeps& cd);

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

  bool operator==(const AuthorityStatus&) const = default;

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

struct CertListReply {
  Reporter Agent{};
  std::string TrustNote{};
  AuthorityStatus Authority{};
  std::vector<certcore::CertInfo> Certificates{};
  std::vector<certcore::Unreadable> Unreadable{};

  bool operator==(const CertListReply&) const = default;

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
  certcore::CertInfo Certificate{};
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
  // Only when something failed after the entry was deleted: the store's
  // flush ("unflushed"), or the removal of the directory it was moved
  // aside to ("left-behind").
  std::vector<pki::Finding> Warnings{};

  static constexpr auto json_fields() {
    using jsonio::F;
    using R = CertDeleteReply;
    return std::tuple{F("agent", &R::Agent), F("name", &R::Name), F("deleted", &R::Deleted),
                      F("sha256", &R::SHA256), F("warnings", &R::Warnings, jsonio::kSkipEmpty)};
  }
};

struct TrustChangeReply {
  Reporter Agent{};
  std::string Name{};
  pki::Summary Anchor{};
  truststore::Change Change{};
  // What failed after the change was made (a flush: "unflushed"); left out
  // when nothing did.
  std::vector<pki::Finding> Warnings{};

  static constexpr auto json_fields() {
    using jsonio::F;
    using R = TrustChangeReply;
    return std::tuple{F("agent", &R::Agent), F("name", &R::Name), F("anchor", &R::Anchor),
                      F("change", &R::Change), F("warnings", &R::Warnings, jsonio::kSkipEmpty)};
  }
};

// The group's table over d and cd, with the joined groups' rows, in
// registration order.
std::vector<Row> Rows(const deps& d, const certcore::certDeps& cd,
                      const std::vector<certcore::Joined>& joined = {});

}  // namespace tools::certs
