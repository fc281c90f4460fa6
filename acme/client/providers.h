// The ACME certificate authorities the agent knows by name, the rule a
// directory URL must follow, and the external account binding MAC key as
// operators paste it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/secret.h"
#include "internal/jsonio/describe.h"

namespace acmecert {

// The brand of the sslcom row, which the tools' help texts name.
inline constexpr std::string_view kSSLcomBrand = "SSL.com";

struct Provider {
  std::string ID;
  std::string Title;
  std::string Directory;  // "" for custom
  bool Staging = false;   // a test service whose certificates nothing trusts
  bool EAB = false;       // needs external account binding
  std::string Notes;

  bool operator==(const Provider&) const = default;

  static constexpr auto json_fields() {
    using jsonio::F;
    return std::tuple{
        F("id", &Provider::ID),           F("title", &Provider::Title), F("directory", &Provider::Directory),
        F("staging", &Provider::Staging), F("eab", &Provider::EAB),     F("notes", &Provider::Notes)};
  }
};

// The built-in rows, in the order tools list them.
const std::vector<Provider>& Providers();

// The row with exactly this id.
std::optional<Provider> Lookup(std::string_view id);

// The ids in table order.
std::vector<std::string> ProviderIDs();

// Why url cannot be an ACME directory: an https URL with a host and no user,
// query or fragment; plain http only on 127.0.0.1, ::1 or localhost.
base::Error CheckDirectory(std::string_view url);

// Whether url may be reached by the client at all: https, or plain http on a
// loopback host (a test server). Every URL a CA hands out is held to it.
bool ReachableURL(std::string_view url);

// The MAC key of an external account binding, pasted as base64url or
// standard base64, with or without "=" fill; at least 16 bytes.
base::Result<base::Secret> DecodeEABKey(std::string_view text);

}  // namespace acmecert
