// Base64url as ACME writes it: the URL-safe alphabet and no "=" fill. Both
// ends of the protocol sign over these texts exactly as sent, so decoding
// refuses a fill character or a character of the standard alphabet rather
// than reading past it.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/base64.h"
#include "internal/base/error.h"

namespace jose {

inline std::string Base64URL(std::string_view bytes) { return base::EncodeBase64(bytes, base::kBase64URL); }

// Fails with "illegal base64url data at input byte N" (N counted from 0).
inline base::Result<std::string> DecodeBase64URL(std::string_view text) {
  return base::DecodeBase64(text, base::kBase64URL);
}

// The same for the standard alphabet ("+" and "/"), still without "=" fill,
// for keys that operators paste from sites that show them that way. Fails
// with "illegal base64 data at input byte N".
inline base::Result<std::string> DecodeBase64Std(std::string_view text) {
  return base::DecodeBase64(text, base::Base64Form{.padded = false});
}

}  // namespace jose
