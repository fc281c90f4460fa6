// The distrust family: trust.distrust and trust.undistrust over the trust
// store's untrusted list, and cert.authority_bundle, the authority's public
// material as one tar for removable media. Each is one row of the
// group's table.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "pki/authority.h"
#include "tools/certs/internal.h"

namespace tools::certs {

struct distrustArgs {
  std::string Name{};
  std::string Fingerprint{};
  std::string PEM{};
  bool DryRun = false;
  bool Confirm = false;

  static constexpr auto json_fields() {
    using jsonio::F;
    using A = distrustArgs;
    return std::tuple{F("name", &A::Name), F("fingerprint", &A::Fingerprint), F("pem", &A::PEM),
                      F("dry_run", &A::DryRun), F("confirm", &A::Confirm)};
  }
};

struct TrustDistrustReply {
  Reporter Agent{};
  bool DryRun = false;
  std::string Would{};
  pki::Summary Anchor{};
  std::string ID{};
  std::string AddedAs{};
  bool Retrusted = false;
  truststore::Change Change{};
  std::vector<Finding> Warnings{};

  static constexpr auto json_fields() {
    using jsonio::F;
    using R = TrustDistrustReply;
    return std::tuple{F("agent", &R::Agent),         F("dry_run", &R::DryRun), F("would", &R::Would),
                      F("anchor", &R::Anchor),       F("id", &R::ID),          F("added_as", &R::AddedAs),
                      F("retrusted", &R::Retrusted), F("change", &R::Change),  F("warnings", &R::Warnings)};
  }
};

// The installation root's fingerprint; empty when there is no authority.
base::Result<std::string> installationRootFP(const certcore::Certs& c);

std::pair<certcore::plan, truststore::DistrustPlan> planDistrust(const certcore::Certs& c,
                                                                 const distrustArgs& a);
std::pair<certcore::plan, truststore::UndistrustPlan> planUndistrust(const certcore::Certs& c,
                                                                     const distrustArgs& a);
base::Result<TrustDistrustReply> distrust(const certcore::Certs& c, const mcp::Context* ctx,
                                          const distrustArgs& a);
base::Result<TrustDistrustReply> undistrust(const certcore::Certs& c, const mcp::Context* ctx,
                                            const distrustArgs& a);

// One file of the authority bundle.
struct bundleEntry {
  std::string path;
  std::string what;
  std::string data;
};

struct BundleFile {
  std::string Path{};
  int64_t Size = 0;
  std::string SHA256{};
  std::string What{};

  static constexpr auto json_fields() {
    using jsonio::F;
    return std::tuple{F("path", &BundleFile::Path), F("size", &BundleFile::Size),
                      F("sha256", &BundleFile::SHA256), F("what", &BundleFile::What)};
  }
};

struct AuthorityBundleReply {
  Reporter Agent{};
  std::string Filename{};
  std::string ContentType{};
  std::string Base64{};
  std::string SHA256{};
  std::string RootSHA256{};
  std::vector<BundleFile> Files{};
  std::vector<Finding> Warnings{};

  static constexpr auto json_fields() {
    using jsonio::F;
    using R = AuthorityBundleReply;
    return std::tuple{
        F("agent", &R::Agent),   F("filename", &R::Filename), F("content_type", &R::ContentType),
        F("base64", &R::Base64), F("sha256", &R::SHA256),     F("root_sha256", &R::RootSHA256),
        F("files", &R::Files),   F("warnings", &R::Warnings)};
  }
};

// The largest bundle answered.
inline constexpr size_t kMaxBundleBytes = 16777216;

struct bundlePlan {
  certcore::plan p;
  std::vector<bundleEntry> entries;  // README first; empty on a blocker
  std::optional<pki::Authority> authority;
};
bundlePlan planAuthorityBundle(const certcore::Certs& c);
// A plain USTAR archive of the entries, directories before their files.
base::Result<std::string> writeTar(const std::vector<bundleEntry>& entries, base::Time mtime);
// host with every character but ASCII letters, digits, '-' and '.' dropped.
std::string safeHost(std::string_view host);
base::Result<AuthorityBundleReply> authorityBundle(const certcore::Certs& c, const mcp::Context* ctx);

// trust.distrust, trust.undistrust and cert.authority_bundle, in that order.
std::vector<Row> distrustRows(std::shared_ptr<const certcore::Certs> c);

}  // namespace tools::certs
