// One configured DNS provider, as the acme.dnsProviders list of the agent's
// configuration file gives it, and the list itself.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/jsonio/describe.h"

namespace dnsprovider {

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
    using jsonio::kOmitEmpty;
    return std::tuple{F("name", &Config::Name),
                      F("type", &Config::Type),
                      F("zones", &Config::Zones),
                      F("credentialFile", &Config::CredentialFile),
                      F("propagationSeconds", &Config::PropagationSeconds, kOmitEmpty),
                      F("zoneId", &Config::ZoneID, kOmitEmpty),
                      F("apiBase", &Config::APIBase, kOmitEmpty),
                      F("server", &Config::Server, kOmitEmpty),
                      F("tsigKeyName", &Config::TSIGKeyName, kOmitEmpty),
                      F("tsigAlgorithm", &Config::TSIGAlgorithm, kOmitEmpty)};
  }
};

// The providers in configuration order.
using Set = std::vector<Config>;

}  // namespace dnsprovider
