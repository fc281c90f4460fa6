// The records the certificate and ACME tool groups both answer with: one
// kept certificate (CertInfo) and an entry that could not be read
// (Unreadable).
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "acme/renewal/renew.h"
#include "internal/jsonio/describe.h"
#include "pki/summary.h"

namespace tools::certcore {

// Where an entry's full chain and key are.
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

// What could not be read (a store entry, an ACME account), and why.
struct Unreadable {
  std::string Name{};
  std::string Reason{};

  bool operator==(const Unreadable&) const = default;

  static constexpr auto json_fields() {
    using jsonio::F;
    return std::tuple{F("name", &Unreadable::Name), F("reason", &Unreadable::Reason)};
  }
};

}  // namespace tools::certcore
