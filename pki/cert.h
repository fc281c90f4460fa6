// Certificates and keys as the rest of the authority holds them: immutable
// OpenSSL objects shared by every copy of the handle, so records such as
// Material, Authority and Checked can be copied freely.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "internal/base/error.h"
#include "internal/base/timefmt.h"
#include "internal/ossl/ossl.h"

namespace pki {

class Cert {
 public:
  Cert() = default;
  // Takes a parsed certificate; its DER is taken once and kept.
  static Cert Adopt(ossl::X509Ptr x);

  X509* get() const { return d_ ? d_->x.get() : nullptr; }
  explicit operator bool() const { return d_ != nullptr; }
  // The full DER encoding, as it was parsed.
  const std::string& DER() const;

  // Two handles are equal when they hold the same encoding.
  friend bool operator==(const Cert& a, const Cert& b);

 private:
  struct Data {
    ossl::X509Ptr x;
    std::string der;
  };
  std::shared_ptr<const Data> d_;
};

// A public or private key. A private key "can sign" when it is RSA, ECDSA or
// Ed25519 (CanSign); every key read as a private key here is one.
class Key {
 public:
  Key() = default;
  static Key Adopt(ossl::EVPPKeyPtr k);
  // Another handle on a key someone else owns (a certificate's public key).
  static Key Share(EVP_PKEY* k);

  EVP_PKEY* get() const { return k_ ? k_->k.get() : nullptr; }
  explicit operator bool() const { return k_ != nullptr; }

 private:
  struct Data {
    ossl::EVPPKeyPtr k;
  };
  std::shared_ptr<const Data> k_;
};

// The whole input must be exactly one DER certificate.
base::Result<Cert> ParseCertDER(std::string_view der);

// The certificate's public key, shared with the certificate.
Key PublicKey(const Cert& c);

// Whether a private key is of a kind that signs: RSA, ECDSA or Ed25519.
bool CanSign(const EVP_PKEY* k);

// OpenSSL's name of the key's type ("RSA", "EC", "ED25519", "X25519").
std::string KeyTypeName(const EVP_PKEY* k);

// Validity bounds in UTC.
base::Time NotBefore(const Cert& c);
base::Time NotAfter(const Cert& c);
// An ASN.1 time as an instant (the zero Time when it cannot be read).
base::Time TimeOf(const ASN1_TIME* t);

// Whether the certificate's basic constraints mark it as an authority.
bool IsCA(const Cert& c);

// The subject's last common name (empty when it has none).
std::string CommonName(const Cert& c);

}  // namespace pki
