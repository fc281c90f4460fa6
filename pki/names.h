// The check every name a certificate is asked for passes, whichever tool
// asks (cert.issue, acme.order) and the ACME endpoint's suffixes.
#pragma once

#include <string_view>

#include "internal/base/error.h"

namespace pki {

// Accepts an IPv4 or IPv6 address, or a DNS name of at most 253
// characters: lower-case labels of 1 to 63 letters, digits and "-", none
// beginning or ending with "-", the first one "*" for a wildcard. Names are
// not lower-cased here: a capital, a trailing dot or a "_" is refused.
base::Error CheckIssueName(std::string_view name);

// Whether name is such a DNS name (addresses aside).
bool IsHostName(std::string_view name);

}  // namespace pki
