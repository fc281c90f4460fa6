// The server's TLS: a certificate chain and key read from PEM files, and
// the settings the listener serves with (the certificate chosen per
// handshake, client certificates asked for and verified, and the checks
// that run on a verified client chain). OpenSSL's
// own API only: the listener hands its context's native handle to
// ConfigureTLS.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <openssl/ssl.h>

#include "internal/base/error.h"
#include "internal/fsutil/named.h"
#include "internal/ossl/ossl.h"
#include "mcp/http/refusals.h"

namespace crlcheck {
class Checker;
}

namespace mcphttp {

class CertReloader;

// The largest certificate or key file read.
inline constexpr size_t kMaxTLSFile = 262144;

// The most certificates a client's verified chain may hold above the
// client's own: a fleet's root and intermediates are far fewer.
inline constexpr int kMaxChainAbove = 4;

// What TLS 1.2 offers: key exchange by ECDHE only, so a recorded
// connection stays closed when the server's key is lost later, and AEAD
// ciphers only (no CBC, no SHA-1). TLS 1.3 has nothing else.
inline constexpr const char* kTLS12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

struct KeyPair {
  ossl::X509Ptr leaf;
  ossl::X509StackPtr chain;  // the certificates after the leaf, in file order
  ossl::EVPPKeyPtr key;
};

// The serving certificate and key as the one reader of named files takes
// them: regular files (a link to one is followed, as deployments link a
// renewed pair into place) of at most kMaxTLSFile bytes.
inline constexpr fsutil::FileKind kTLSCertFile{
    "the TLS certificate",
    "",
    kMaxTLSFile,
    fsutil::Links::kFollow,
    false,
    "point mcp.tlsCert (or QUORVANE_TLS_CERT) at a regular file of at most 262144 bytes that holds the PEM "
    "certificate, followed by its chain, and that this agent's user can read"};
inline constexpr fsutil::FileKind kTLSKeyFile{
    "the TLS key",
    "",
    kMaxTLSFile,
    fsutil::Links::kFollow,
    false,
    "point mcp.tlsKey (or QUORVANE_TLS_KEY) at a regular file of at most 262144 bytes that holds the PEM "
    "private key and that this agent's user can read"};

// Parses a certificate file (the leaf, optionally followed by its chain) and
// the matching private key. The error is the reason alone ("private key does
// not match public key"); callers say which pair it was.
base::Result<KeyPair> ParseKeyPair(std::string_view certPEM, std::string_view keyPEM);

// The TLS settings of a listener. They must outlive the context they were
// put into.
struct TLSSettings {
  // Chooses the certificate of every handshake.
  std::shared_ptr<CertReloader> certs;
  // The pair put into the context when it was set up: a handshake that is
  // to serve it has it already and sets nothing.
  std::shared_ptr<const KeyPair> contextPair;
  // The authorities a client certificate must chain to (every certificate
  // in the store is an anchor); null: no client certificate is asked for.
  // A client without a certificate is served; one with a certificate must
  // pass.
  ossl::X509StorePtr clientCAs;
  // Judges the verified chain of every presented client certificate by
  // the revocation lists (null: none are checked): a refusal fails the
  // handshake, and the verdict stays with the connection for its requests
  // (ConnectionRevocation).
  std::shared_ptr<const crlcheck::Checker> revocation;
  // Where failed handshakes are told of.
  std::shared_ptr<RefusalLog> refusals = std::make_shared<RefusalLog>();
};

// Puts the settings into ctx: TLS 1.2 at least with kTLS12Ciphers, no
// session resumed or ticket issued, the certificate callback, and client
// certificate verification when clientCAs is set, with chains of at most
// kMaxChainAbove certificates above the client's.
base::Error ConfigureTLS(SSL_CTX* ctx, const TLSSettings* settings);

// Tells the settings' refusal log of a handshake on a context ConfigureTLS
// set up that failed: with why its client certificate was refused, or
// with OpenSSL's reason (sslError, an error of its queue; 0 when none) when
// OpenSSL ended it. A client that merely left is not told of.
void NoteFailedHandshake(const SSL* ssl, std::string_view remote, unsigned long sslError);

// The revocation verdict of a connection's verified client chain, made
// once and kept with the connection: the one its handshake made, while
// checker says it holds (the same reading of the lists, the clock on the
// same side of the list's deadline), else a new one, kept for the requests
// after. No error for a connection without a verified client chain.
base::Error ConnectionRevocation(const SSL* ssl, const crlcheck::Checker& checker);

}  // namespace mcphttp
