// Who is on the other end of a request: the caller record of every admitted
// request, and the client certificate of a connection as requests see it
// (only a chain that the handshake verified counts).
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <openssl/ssl.h>

#include "internal/jsonio/describe.h"

namespace mcphttp {

// Who called: the bearer token's public labels and the client's address.
struct Caller {
  std::string TokenID;
  std::string TokenFP;
  std::string RemoteAddr;  // without the port
};

// The verified client certificate of a request.
struct Peer {
  std::string CommonName;
  std::string Serial;       // decimal
  std::string Fingerprint;  // SHA-256 of the DER, lower-case hex
  std::string Issuer;       // the issuer's common name
  std::vector<std::string> SANs;

  static constexpr auto json_fields() {
    using jsonio::F;
    return std::tuple{F("commonName", &Peer::CommonName), F("serial", &Peer::Serial),
                      F("fingerprint", &Peer::Fingerprint), F("issuer", &Peer::Issuer, jsonio::kSkipEmpty),
                      F("sans", &Peer::SANs, jsonio::kSkipEmpty)};
  }
};

// The verified chain of a TLS connection, leaf first (borrowed from the
// connection); null when ssl is null, the client presented no certificate,
// or the handshake did not verify it.
STACK_OF(X509) * VerifiedChain(const SSL* ssl);

// The peer of a connection's verified chain; none without one.
std::optional<Peer> PeerFromTLS(const SSL* ssl);

// The record of one certificate: common name, decimal serial, SHA-256
// fingerprint of the DER, the issuer's common name, and the alternative
// names (DNS names, then URIs, then e-mail addresses; IP addresses left out).
Peer PeerFromCert(X509* cert);

// "anonymous" for no peer; "<common name> (<first 12 hex digits of the
// fingerprint>)" when the common name is set; else the fingerprint.
std::string PeerString(const Peer* peer);

}  // namespace mcphttp
