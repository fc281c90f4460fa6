// One configured DNS provider, as the acme.dnsProviders list of the agent's
// configuration file gives it, and the list itself: the checks made when the
// settings load, the zone arithmetic, and the rule that picks the provider
// for a name.
#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/error.h"
#include "internal/jsonio/describe.h"

namespace dnsprovider {

// The provider types, in the order messages list them.
inline constexpr std::array<std::string_view, 2> kTypes = {"cloudflare", "rfc2136"};

// The TSIG algorithms an rfc2136 provider may name, and the form an update
// carries.
struct TSIGAlgorithm {
  std::string_view name;
  std::string_view dnsName;
};
inline constexpr std::array<TSIGAlgorithm, 3> kTSIGAlgorithms = {
    TSIGAlgorithm{"hmac-sha256", "hmac-sha256."}, TSIGAlgorithm{"hmac-sha384", "hmac-sha384."},
    TSIGAlgorithm{"hmac-sha512", "hmac-sha512."}};
inline constexpr std::string_view kDefaultTSIGAlgorithm = "hmac-sha256";

// The DNS name of a TSIG algorithm ("" meaning the default); nullopt for one
// not in the table.
std::optional<std::string_view> TSIGAlgorithmDNSName(std::string_view algorithm);

// The name rule of DNS providers, which ACME account names follow too: 1 to
// 32 characters of a-z, 0-9, "_" and "-", the first a letter or digit.
bool NameOK(std::string_view name);

// A zone (or any DNS name) in the form the providers compare: surrounding
// white space and one final dot cut, lower case; "" when it is not a DNS
// name (empty, over 253 characters, or a label that is empty, over 63
// characters or holds anything but a-z, 0-9, "-" and "_").
std::string NormalZone(std::string_view text);

struct Config {
  std::string Name;
  std::string Type;  // "cloudflare" or "rfc2136"
  std::vector<std::string> Zones;
  std::string CredentialFile;
  // Absent means the type's own wait; 0 means none.
  std::optional<int> PropagationSeconds;
  std::string ZoneID;
  std::string APIBase;
  std::string Server;
  std::string TSIGKeyName;
  std::string TSIGAlgorithm;

  static constexpr auto json_fields() {
    using jsonio::F;
    using jsonio::kSkipEmpty;
    return std::tuple{F("name", &Config::Name),
                      F("type", &Config::Type),
                      F("zones", &Config::Zones),
                      F("credentialFile", &Config::CredentialFile),
                      F("propagationSeconds", &Config::PropagationSeconds, kSkipEmpty),
                      F("zoneId", &Config::ZoneID, kSkipEmpty),
                      F("apiBase", &Config::APIBase, kSkipEmpty),
                      F("server", &Config::Server, kSkipEmpty),
                      F("tsigKeyName", &Config::TSIGKeyName, kSkipEmpty),
                      F("tsigAlgorithm", &Config::TSIGAlgorithm, kSkipEmpty)};
  }

  // The first thing wrong with the configuration, in the order an operator
  // fixes them. Neither the server's host:port form nor the credential
  // file is looked at here.
  base::Error Check() const;

  // The longest of the zones that holds name ("*." in front is ignored); of
  // equal ones the earlier. "" when none does, or name is no DNS name.
  std::string Zone(std::string_view name) const;

  // How long to wait after publishing: as configured, else 15 seconds for
  // cloudflare, else none.
  std::chrono::seconds Propagation() const;
};

// The providers in configuration order.
class Set : public std::vector<Config> {
 public:
  using std::vector<Config>::vector;

  // Each provider's Check, then a name given twice. An empty list passes.
  base::Error Check() const;

  // The names, sorted.
  std::vector<std::string> Names() const;

  // The first provider of that name.
  std::optional<Config> Get(std::string_view name) const;

  // The provider for name: the one wanted (by its name), which must have a
  // zone for the name; or, with none wanted, the one whose zone for it is
  // the longest, the earlier of equals.
  base::Result<Config> For(std::string_view name, std::string_view wanted) const;
};

}  // namespace dnsprovider

// The list reads and writes as the JSON array it is.
template <>
struct jsonio::is_vector<dnsprovider::Set> : std::true_type {};
