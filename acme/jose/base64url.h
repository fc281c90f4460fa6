// Base64url as ACME writes it: the URL-safe alphabet and no "=" fill. Both
// ends of the protocol sign over these texts exactly as sent, so decoding
// refuses a fill character or a character of the standard alphabet rather
// than reading past it.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace jose {

std::string Base64URL(std::string_view bytes);

// Fails with "illegal base64url data at input byte N" (N counted from 0).
base::Result<std::string> DecodeBase64URL(std::string_view text);

}  // namespace jose
