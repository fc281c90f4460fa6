// Problem documents (RFC 7807 with ACME's error types): every refusal of a
// signed request is one, written as application/problem+json.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "internal/jsonio/describe.h"

namespace acmeserver {

inline constexpr std::string_view kErrorPrefix = "urn:ietf:params:acme:error:";

struct problem {
  std::string type;    // the full URN
  std::string detail;  // an English sentence
  int status = 0;      // the HTTP status it is answered with
  // For a 429: the seconds to wait before asking again (Retry-After); 0
  // for the server's default. Not part of the document.
  int retryAfter = 0;

  // How a problem reads when logged or wrapped: "<type>: <detail>".
  std::string Error() const { return type + ": " + detail; }

  static constexpr auto json_fields() {
    using jsonio::F;
    return std::tuple{F("type", &problem::type), F("detail", &problem::detail),
                      F("status", &problem::status)};
  }
};

// A problem of ACME's short type (malformed, badNonce, ...) with the status
// it is answered with.
template <class... Args>
problem fail(int status, std::string_view shortType, fmt::format_string<Args...> f, Args&&... args) {
  return problem{std::string(kErrorPrefix) + std::string(shortType),
                 fmt::format(f, std::forward<Args>(args)...), status};
}

}  // namespace acmeserver
