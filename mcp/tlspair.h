// The server's certificate chain and private key, read from their PEM files
// and put into the TLS settings.
#pragma once

#include <string>

#include <openssl/ssl.h>

#include "internal/base/error.h"
#include "internal/ossl/ossl.h"

namespace mcp {

// The largest certificate or key file read.
inline constexpr size_t kMaxTLSFile = 262144;

struct KeyPair {
  ossl::X509Ptr leaf;
  ossl::X509StackPtr chain;  // the certificates after the leaf, in file order
  ossl::EVPPKeyPtr key;
};

// Reads one file of at most kMaxTLSFile bytes.
base::Result<std::string> ReadCapped(const std::string& path);

// Parses a certificate file (the leaf, optionally followed by its chain) and
// the matching private key. Errors are "mcp: tls key pair: <why>".
base::Result<KeyPair> ParseKeyPair(std::string_view certPEM, std::string_view keyPEM);

// Reads and parses the two files: "mcp: tls certificate: <why>", "mcp: tls
// key: <why>" or the parse error.
base::Result<KeyPair> LoadKeyPair(const std::string& certFile, const std::string& keyFile);

// Makes the pair the certificate every handshake of ctx serves.
base::Error UseKeyPair(SSL_CTX* ctx, const KeyPair& pair);

}  // namespace mcp
