/*
 * Matches protocol versions exactly and media types by substring, keeping no state.
 */
#include "mcp/protocol.h"

namespace mcp {

bool ProtocolSupported(std::string_view version) {
  for (auto v : kProtocolVersions) {
    if (v == version) return true;
  }
  return false;
}

std::string Negotiate(std::string_view requested) {
  return std::string(ProtocolSupported(requested) ? requested : kNewestProtocol);
}

// A plain search, so parameters after a type do not matter; text/html alone gives false.
bool AcceptOK(std::string_view accept) {
  if (accept.empty()) return true;
  return accept.find("*/*") != std::string_view::npos ||
         accept.find("application/json") != std::string_view::npos ||
         accept.find("text/event-stream") != std::string_view::npos;
}

}  // namespace mcp
