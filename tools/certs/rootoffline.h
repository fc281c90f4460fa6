// cert.root_export_offline: the root key leaves in a password-protected
// PKCS#12 file in the reply, and root.key is removed once the file has been
// read back and found to hold it.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "pki/authority.h"
#include "tools/certs/renewal.h"

namespace tools::certs {

struct CertRootOfflineReply {
  Reporter Agent{};
  bool DryRun = false;
  std::string Would{};
  std::string Filename{};
  std::string ContentType{};
  std::string Base64{};
  std::string SHA256{};
  std::string RootSHA256{};
  bool RootKeyRemoved = false;
  std::vector<Finding> Warnings{};

  static constexpr auto json_fields() {
    using jsonio::F;
    using R = CertRootOfflineReply;
    return std::tuple{F("agent", &R::Agent),
                      F("dry_run", &R::DryRun),
                      F("would", &R::Would),
                      F("filename", &R::Filename),
                      F("content_type", &R::ContentType),
                      F("base64", &R::Base64),
                      F("sha256", &R::SHA256),
                      F("root_sha256", &R::RootSHA256),
                      F("root_key_removed", &R::RootKeyRemoved),
                      F("warnings", &R::Warnings)};
  }
};

std::pair<certcore::plan, std::optional<pki::Authority>> planRootOffline(const certcore::Certs& c,
                                                                         const certcore::p2Args& a);
// The PKCS#12 file of the root and root.key under password, read back and
// checked to hold the root's key.
base::Result<std::string> rootFile(const pki::Authority& a, const std::string& password);
base::Result<CertRootOfflineReply> rootOffline(const certcore::Certs& c, const mcp::Context* ctx,
                                               const certcore::p2Args& a);

}  // namespace tools::certs
