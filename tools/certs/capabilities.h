// cert.capabilities: the one place the certificate group's offer is decided.
// Each row is offered exactly when the facility its tool needs has no
// availability error, and that error's text is the row's reason.
#pragma once

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "pki/authority.h"
#include "pki/certstore/store.h"
#include "pki/judge.h"
#include "pki/material.h"
#include "tools/certs/internal.h"

namespace tools::certs {

// The limits the certificate tools enforce, as a caller reads them: read
// from the constants the checks themselves use, so the offer cannot promise
// what the checks refuse.
struct CertLimits {
  int64_t MaxInputBytes = pki::kMaxMaterialBytes;
  int64_t MaxCertificates = pki::kMaxCerts;
  int64_t MinExportPassword = kMinPasswordChars;
  int64_t ExpiryWarningDays = pki::kExpiryWarningDays;
  int64_t ServiceLifetimeDays = pki::kServiceLifetimeDays;
  int64_t MaxNameLength = certstore::kMaxName;

  static constexpr auto json_fields() {
    using jsonio::F;
    using L = CertLimits;
    return std::tuple{F("max_input_bytes", &L::MaxInputBytes),
                      F("max_certificates", &L::MaxCertificates),
                      F("min_export_password", &L::MinExportPassword),
                      F("expiry_warning_days", &L::ExpiryWarningDays),
                      F("service_lifetime_days", &L::ServiceLifetimeDays),
                      F("max_name_length", &L::MaxNameLength)};
  }
};

struct CertCapabilitiesReply {
  Reporter Agent{};
  std::vector<Capability> Tools{};
  std::vector<std::string> ImportFormats{};
  std::vector<std::string> ExportFormats{};
  std::vector<std::string> Purposes{};
  CertLimits Limits{};
  std::string ReservedPrefix{};
  std::string Store{};
  std::string TrustDir{};

  static constexpr auto json_fields() {
    using jsonio::F;
    using R = CertCapabilitiesReply;
    return std::tuple{F("agent", &R::Agent),
                      F("tools", &R::Tools),
                      F("import_formats", &R::ImportFormats),
                      F("export_formats", &R::ExportFormats),
                      F("purposes", &R::Purposes),
                      F("limits", &R::Limits),
                      F("reserved_prefix", &R::ReservedPrefix),
                      F("store", &R::Store),
                      F("trust_dir", &R::TrustDir)};
  }
};

// The reply over the group's table: one row for each of its tools, in byte
// order of their names; never fails.
CertCapabilitiesReply capabilities(const certcore::Certs& c, const std::vector<Row>& table);

// cert.capabilities' row, answering over table, which the group fills with
// every one of its rows (this one too) before any call.
Row capabilitiesRow(std::shared_ptr<const certcore::Certs> c, std::shared_ptr<const std::vector<Row>> table);

}  // namespace tools::certs
