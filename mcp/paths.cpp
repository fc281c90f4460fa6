/*
 * Derives the stream and message routes from the legacy path and checks configured routes.
 * ValidatePathSet applies ValidateMuxPath to each route, then looks for collisions. The checks run
 * in a fixed order and the first failure is the one reported.
 */
#include "mcp/paths.h"

#include "internal/base/text.h"

namespace mcp {

namespace {

// The length test comes first, since the unsigned subtraction would wrap for a shorter s.
bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::string StreamPathOf(std::string_view legacy) {
  if (endsWith(legacy, "/sse")) {
    // The 4 is the length of /sse; a bare /sse leaves an empty stem and falls back to the default.
    std::string_view stem = legacy.substr(0, legacy.size() - 4);
    if (!stem.empty()) return std::string(stem);
  }
  return std::string(kDefaultStreamPath);
}

std::string MessagePathOf(std::string_view legacy) {
  // An empty stem is fine here: /sse gives /message.
  if (endsWith(legacy, "/sse"))
    return std::string(legacy.substr(0, legacy.size() - 4)) + std::string(kMessageSuffix);
  return std::string(legacy) + std::string(kMessageSuffix);
}

base::Error ValidateMuxPath(std::string_view name, std::string_view value) {
  // Must precede front() and back(), which need a character.
  if (value.empty()) return {};
  std::string q = base::Quote(value);
  if (value.front() != '/') return base::Fail("mcp: {} {} must begin with /", name, q);
  if (value.find_first_of(" \t") != std::string_view::npos) {
    return base::Fail("mcp: {} {} must not contain whitespace", name, q);
  }
  if (value.find_first_of("{}") != std::string_view::npos) {
    return base::Fail("mcp: {} {} must not contain wildcard braces", name, q);
  }
  // Tested before the trailing slash, a test that / would also fail, with a less fitting message.
  if (value == "/") return base::Fail("mcp: {} must not be {}", name, q);
  if (value.back() == '/') {
    return base::Fail("mcp: {} {} must not end in / (it would match every subpath)", name, q);
  }
  if (base::CleanPath(value) != value) {
    return base::Fail("mcp: {} {} is not a clean path (e.g. contains // or .)", name, q);
  }
  return {};
}

base::Error ValidatePathSet(std::string_view streamPath, std::string_view path) {
  if (auto err = ValidateMuxPath("streamPath", streamPath)) return err;
  if (auto err = ValidateMuxPath("path", path)) return err;
  std::string message = MessagePathOf(path);
  if (auto err = ValidateMuxPath("path", message)) {
    return base::Fail("{} (derived from path {})", base::Cause(err), base::Quote(path));
  }
  if (path == kHealthPath)
    return base::Fail("mcp: path {} collides with the health endpoint", base::Quote(path));
  if (streamPath.empty()) return {};
  // Only the derived message path and the health endpoint are compared; a streamPath equal to path
  // is accepted.
  if (streamPath == message) {
    return base::Fail("mcp: streamPath {} collides with the legacy message endpoint",
                        base::Quote(streamPath));
  }
  if (streamPath == kHealthPath) {
    return base::Fail("mcp: streamPath {} collides with the health endpoint", base::Quote(streamPath));
  }
  return {};
}

}  // namespace mcp
