// The standard reason phrases of HTTP status codes, for the answers the
// server writes and for describing the answers the clients read.
#pragma once

#include <string_view>

namespace base {

// "Not Found" for 404; "" for a code without a standard phrase.
std::string_view HTTPReason(long status);

}  // namespace base
