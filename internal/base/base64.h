// Standard base64 (RFC 4648, with padding), for binary files that travel
// inside JSON text: certificate files sent to and handed out by the tools.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace base {

// The standard alphabet with "=" padding, on one line.
std::string EncodeBase64(std::string_view data);

// Reads standard base64 with its padding. Line breaks (CR and LF) anywhere
// are skipped, as files wrapped at a fixed width carry them; any other
// character outside the alphabet, including a blank, is refused with
// "illegal base64 data at input byte N" (N counted in the text as given).
Result<std::string> DecodeBase64(std::string_view text);

}  // namespace base
