// Certificates described for replies, and the names they carry.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/timefmt.h"
#include "internal/jsonio/describe.h"
#include "pki/cert.h"

namespace pki {

// One certificate as replies show it, at a given time.
struct Summary {
  std::string Subject;
  std::string CommonName;
  std::vector<std::string> Names;
  std::string Issuer;
  std::string Serial;
  base::Time NotBefore;
  base::Time NotAfter;
  int64_t DaysLeft = 0;
  std::string SHA256;
  std::string KeyType;
  std::string Signature;
  bool IsCA = false;
  bool SelfSigned = false;

  bool operator==(const Summary&) const = default;

  static constexpr auto json_fields() {
    using S = Summary;
    using jsonio::F;
    return std::tuple{
        F("subject", &S::Subject),       F("common_name", &S::CommonName), F("names", &S::Names),
        F("issuer", &S::Issuer),         F("serial", &S::Serial),          F("not_before", &S::NotBefore),
        F("not_after", &S::NotAfter),    F("days_left", &S::DaysLeft),     F("sha256", &S::SHA256),
        F("key_type", &S::KeyType),      F("signature", &S::Signature),    F("is_ca", &S::IsCA),
        F("self_signed", &S::SelfSigned)};
  }
};

// Whole days until the certificate ends, rounded toward minus infinity:
// negative once it has ended, 0 during its last day.
int64_t DaysLeft(const Cert& c, base::Time now);
// The same from the certificate's end.
int64_t DaysLeft(base::Time notAfter, base::Time now);

// The summary of c at now.
Summary Describe(const Cert& c, base::Time now);

// A name in the one-line text form (RFC 2253, most specific attribute
// first), UTF-8 kept.
std::string NameText(const X509_NAME* name);

// Requested names split into DNS names and IP addresses (4 or 16 bytes
// each; an IPv4-mapped IPv6 address is its IPv4 form), each in input order.
struct SplitNames {
  std::vector<std::string> DNS;
  std::vector<std::string> IPs;
};
SplitNames splitNames(const std::vector<std::string>& names);

// The one text form of an address (4 or 16 bytes): dotted IPv4, an
// IPv4-mapped address as dotted IPv4, other IPv6 as RFC 5952 text.
std::string IPText(std::string_view bytes);

// The certificate's DNS names in order, then its IP addresses as text.
std::vector<std::string> NamesOf(const Cert& c);

// The URLs of the certificate's revocation-list distribution points (every
// URI among their full names), in order.
std::vector<std::string> CRLURLsOf(const Cert& c);

}  // namespace pki
