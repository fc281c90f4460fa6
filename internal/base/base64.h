// Base64 in the forms the agent meets: the standard alphabet with "=" fill
// (PEM bodies, fleet headers, device profiles) and the URL-safe alphabet
// without fill (ACME's JSON web signatures). One decoder serves all, so
// every reader refuses the same damaged input the same way.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace base {

struct Base64Form {
  bool url = false;        // "-" and "_" in place of "+" and "/"
  bool padded = true;      // "=" fill required; false: "=" is refused
  bool skipSpace = false;  // blanks, tabs and line breaks are stepped over
};

inline constexpr Base64Form kBase64Std{};
inline constexpr Base64Form kBase64Text{.skipSpace = true};
inline constexpr Base64Form kBase64URL{.url = true, .padded = false};

std::string EncodeBase64(std::string_view bytes, Base64Form form = kBase64Std);

// Fails with "illegal base64 data at input byte N" ("base64url" for the URL
// alphabet), N counted from 0 in text; an input that ends inside a group
// names its length. Bits left over past the last whole byte are fill and
// are not looked at.
Result<std::string> DecodeBase64(std::string_view text, Base64Form form = kBase64Std);

}  // namespace base
