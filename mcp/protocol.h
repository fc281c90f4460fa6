// The protocol versions the server speaks and the media types its
// transports answer in.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace mcp {

// Newest first; the newest is the answer to a version the server does not
// speak.
inline constexpr std::array<std::string_view, 3> kProtocolVersions = {"2025-06-18", "2025-03-26",
                                                                      "2024-11-05"};
inline constexpr std::string_view kNewestProtocol = "2025-06-18";
// Assumed for a request after initialize that names no version.
inline constexpr std::string_view kAssumedProtocol = "2025-03-26";
inline constexpr std::string_view kLegacyProtocol = "2024-11-05";

bool ProtocolSupported(std::string_view version);
// The requested version when supported, else the newest.
std::string Negotiate(std::string_view requested);

// Whether an Accept header allows a JSON or event-stream reply (an absent or
// empty header does).
bool AcceptOK(std::string_view accept);

}  // namespace mcp
