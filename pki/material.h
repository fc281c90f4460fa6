// Certificate material as operators send it (PEM text, one DER certificate,
// a PKCS#12 file with its password, a PKCS#7 bundle, an encrypted PKCS#8
// key) read into one record under limits that keep a mistaken or hostile
// upload small; and the PEM forms the authority writes and reads its own
// keys and certificates in.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/secret.h"
#include "pki/cert.h"
#include "pki/pem.h"

namespace pki {

inline constexpr size_t kMaxMaterialBytes = 1048576;
inline constexpr size_t kMaxCerts = 16;

// What Decode read: certificates in the order met (for PKCS#12 the
// end-entity certificate first), and at most one signing key.
struct Material {
  std::vector<Cert> Certs;
  pki::Key Key;

  // Adds one PEM block; stops at the block's refusal.
  base::Error addBlock(const PEMBlock& block, std::string_view password);
};

// Reads content in the given format: "pem", "der", "pkcs12" or "pkcs7"
// (exactly so). The password is used by "pem" (an encrypted key) and
// "pkcs12" only. On error nothing partial is returned.
base::Result<Material> Decode(std::string_view format, std::string_view data, std::string_view password);

// One "PRIVATE KEY" block (PKCS#8) of the key.
base::Result<base::Secret> KeyPEM(const Key& key);

// The signing key of the first PEM block, whatever its type.
base::Result<Key> ParseKeyPEM(std::string_view data);

// One "CERTIFICATE" block per certificate, in order; empty for none.
std::string CertPEM(const std::vector<Cert>& certs);

// Every "CERTIFICATE" block of data, other blocks skipped. The first that
// does not parse ends the walk with its error; the certificates read before
// it go to *before when given.
base::Result<std::vector<Cert>> ParseCertsPEM(std::string_view data, std::vector<Cert>* before = nullptr);

// The steps of Decode, and the key reader shared with DecryptPKCS8.
base::Result<Material> decodePEM(std::string_view data, std::string_view password);
base::Result<Material> decodeDER(std::string_view data);
base::Result<Material> decodePKCS12(std::string_view data, std::string_view password);
// "RSA PRIVATE KEY" is PKCS#1, "EC PRIVATE KEY" SEC 1, anything else PKCS#8.
base::Result<Key> parseKeyDER(std::string_view blockType, std::string_view der);

}  // namespace pki
