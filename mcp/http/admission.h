// The small request rules of admission: the browser origin rule and the
// bearer token's extraction.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mcphttp {

// Whether a browser origin may call: no origin at all, a listed one ("*"
// lists every origin; the comparison ignores letter case), or one whose host
// is a loopback name or address, with any scheme and port.
bool OriginOK(std::string_view origin, const std::vector<std::string>& allowed);

// The host of an origin as a URL parser reads it (lower case, without port
// and brackets); false when the origin does not parse as a URL.
bool OriginHost(std::string_view origin, std::string& host);

// The token of an Authorization value, viewed in place: "Bearer <token>"
// with the scheme in any letter case, or a bare token; surrounding white
// space removed.
std::string_view BearerFromAuthorization(std::string_view header);

}  // namespace mcphttp
