// The small request rules the middleware and the transports share: the
// browser origin rule, the bearer token's extraction, the accepted media
// types and the protocol versions the server speaks.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace mcp {

// Newest first; the newest is the answer to a version the server does not
// speak.
inline constexpr std::array<std::string_view, 3> kProtocolVersions = {"2025-06-18", "2025-03-26", "2024-11-05"};
inline constexpr std::string_view kNewestProtocol = "2025-06-18";
// Assumed for a request after initialize that names no version.
inline constexpr std::string_view kAssumedProtocol = "2025-03-26";
inline constexpr std::string_view kLegacyProtocol = "2024-11-05";

bool ProtocolSupported(std::string_view version);
// The requested version when supported, else the newest.
std::string Negotiate(std::string_view requested);

// Whether a browser origin may call: no origin at all, a listed one ("*"
// lists every origin; the comparison ignores letter case), or one whose host
// is a loopback name or address, with any scheme and port.
bool OriginOK(std::string_view origin, const std::vector<std::string>& allowed);

// The host of an origin as a URL parser reads it (lower case, without port
// and brackets); false when the origin does not parse as a URL.
bool OriginHost(std::string_view origin, std::string& host);

// The token of an Authorization value: "Bearer <token>" with the scheme in
// any letter case, or a bare token; surrounding white space removed.
std::string BearerFromAuthorization(std::string_view header);

// Whether an Accept header allows a JSON or event-stream reply (an absent or
// empty header does).
bool AcceptOK(std::string_view accept);

}  // namespace mcp
