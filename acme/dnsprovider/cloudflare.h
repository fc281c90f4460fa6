// The cloudflare provider type: TXT records published and removed through
// the Cloudflare DNS API (HTTPS, JSON, a bearer API token).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "acme/dnsprovider/config.h"
#include "acme/dnsprovider/provider.h"
#include "internal/base/error.h"
#include "internal/base/secret.h"

namespace dnsprovider {

// The public API's base, when the config names none.
inline constexpr std::string_view kCloudflareAPI = "https://api.cloudflare.com/client/v4";

// The provider for a checked cloudflare config and its API token.
std::shared_ptr<Provider> newCloudflare(const Config& c, base::Secret token);

// Escapes text for a query value: unreserved characters stay, a space
// becomes "+", everything else %XX.
std::string queryEscape(std::string_view text);

// Escapes text as one path segment: unreserved characters and
// "$&+,:;=@" stay, everything else (also "/") becomes %XX.
std::string pathEscape(std::string_view text);

}  // namespace dnsprovider
