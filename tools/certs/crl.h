// cert.crl and cert.trust_bundle: the revocation lists this appliance
// serves, read back and checked, and the installation's root as a device
// installs it. Neither changes, locks or journals anything.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "pki/revocation/lists.h"
#include "tools/certs/renewal.h"

namespace tools::certs {

struct CertCRLReply {
  Reporter Agent{};
  std::vector<revocation::Info> Lists{};
  // A served list that lags the revocation record ("lists-unpublished"):
  // the serials it does not name yet, and what issues it. Absent when
  // every list names what the record holds.
  std::vector<Finding> Warnings{};

  static constexpr auto json_fields() {
    using jsonio::F;
    return std::tuple{F("agent", &CertCRLReply::Agent), F("lists", &CertCRLReply::Lists),
                      F("warnings", &CertCRLReply::Warnings, jsonio::kSkipEmpty)};
  }
};

struct TrustBundleReply {
  Reporter Agent{};
  std::string Format{};
  std::string Filename{};
  std::string ContentType{};
  std::string Base64{};
  std::string SHA256{};
  std::string RootSHA256{};
  std::string PublicPath{};
  bool Signed = false;
  std::string Instructions{};

  static constexpr auto json_fields() {
    using jsonio::F;
    using R = TrustBundleReply;
    return std::tuple{F("agent", &R::Agent),
                      F("format", &R::Format),
                      F("filename", &R::Filename),
                      F("content_type", &R::ContentType),
                      F("base64", &R::Base64),
                      F("sha256", &R::SHA256),
                      F("root_sha256", &R::RootSHA256),
                      F("public_path", &R::PublicPath),
                      F("signed", &R::Signed),
                      F("instructions", &R::Instructions)};
  }
};

// SHA-256 of data as 64 hex digits, upper or lower case.
std::string sha256Hex(std::string_view data, bool upper = true);

base::Result<CertCRLReply> crl(const certcore::Certs& c);
base::Result<TrustBundleReply> trustBundle(const certcore::Certs& c, const certcore::p2Args& a);

// The rows of cert.crl and cert.trust_bundle, in registration order.
std::vector<Row> listRows(std::shared_ptr<const certcore::Certs> c);

}  // namespace tools::certs
