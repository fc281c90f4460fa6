// The tool server's route paths: which paths a legacy path implies and which
// configured paths are acceptable.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"

namespace mcp {

inline constexpr std::string_view kHealthPath = "/healthz";
inline constexpr std::string_view kConsolePrefix = "/console/";
inline constexpr std::string_view kDefaultLegacyPath = "/mcp/sse";
inline constexpr std::string_view kDefaultStreamPath = "/mcp";
inline constexpr std::string_view kMessageSuffix = "/message";

// The streamable path a legacy path implies: /mcp/sse gives /mcp, /agent/sse
// gives /agent, anything without a non-empty stem before /sse gives /mcp.
std::string StreamPathOf(std::string_view legacy);

// The legacy message path: /mcp/sse gives /mcp/message, /events gives
// /events/message.
std::string MessagePathOf(std::string_view legacy);

// One configured route path; the empty path is valid. `name` is the
// setting's name as the message shows it.
base::Error ValidateMuxPath(std::string_view name, std::string_view value);

// The three routes together: each valid, and none colliding with another or
// with the health endpoint. An empty streamPath is not checked further.
base::Error ValidatePathSet(std::string_view streamPath, std::string_view path);

}  // namespace mcp
