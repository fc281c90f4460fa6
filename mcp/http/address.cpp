/*
 * Decides whether a listen address may be used with the TLS files given, returning an empty error
 * when it may.
 */
#include "mcp/http/address.h"

#include "internal/base/text.h"

namespace mcphttp {

base::Error RequireTLSOffLoopback(std::string_view addr, std::string_view certFile,
                                  std::string_view keyFile) {
  // With both files set the address is not even parsed here.
  if (!certFile.empty() && !keyFile.empty()) return {};
  auto hp = netaddr::SplitHostPort(addr);
  if (!hp)
    return base::Fail("mcp: cannot parse listen address {}: {}", base::Quote(addr), base::Cause(hp.error()));
  // Loopback passes before the next check, so a single file is refused only off loopback.
  if (IsLoopbackAddr(hp->host)) return {};
  if (!certFile.empty() || !keyFile.empty()) {
    return base::Fail("mcp: listening on {} needs BOTH a certificate and a key; only one was given", addr);
  }
  // Reached with neither file set and a host that is not loopback.
  return base::Fail(
      "mcp: refusing to listen on {} without TLS.\n"
      "  This address is reachable from the network, and authentication is a bearer\n"
      "  token sent in a header -- without TLS every request puts that credential on\n"
      "  the wire in cleartext, and these agents can act on the host.\n"
      "  Either bind a loopback address (127.0.0.1:PORT), or set the certificate and\n"
      "  key so the listener is HTTPS. There is deliberately no option to do neither.",
      addr);
}

}  // namespace mcphttp
