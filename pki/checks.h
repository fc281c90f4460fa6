// The small certificate and key helpers every part of the authority shares:
// fingerprints, key matching and description, the weak-key and
// weak-signature rules, and the self-signed and signed-by tests.
#pragma once

#include <string>

#include <openssl/evp.h>

#include "pki/cert.h"

namespace pki {

// SHA-256 of the certificate's DER as 32 pairs of upper-case hex digits
// joined by ":" (95 characters).
std::string Fingerprint(const Cert& c);

// SHA-256 of the key's public half as a DER SubjectPublicKeyInfo, in 64
// lower-case hex digits: the same for a private key and every certificate
// made for it. Empty when the key cannot be encoded.
std::string KeySHA256(const EVP_PKEY* k);

// Whether key is the certificate's key (its public half equals the
// certificate's public key).
bool KeyMatches(const Cert& c, const Key& key);

// "Ed25519", "ECDSA P-256", "RSA 2048", or the key type's name.
std::string KeyDescription(const EVP_PKEY* pub);

// Empty when the key is acceptable, else the sentence that refuses it.
std::string WeakKey(const EVP_PKEY* pub);

// The short name of the certificate's signature algorithm ("ECDSA-SHA384",
// "SHA256-RSA", "Ed25519", ...), or empty when this does not know it.
std::string SignatureName(const Cert& c);

// Empty when the signature is acceptable, else the sentence that refuses it.
std::string WeakSignature(const Cert& c);

// Whether the certificate names itself as issuer and its own key verifies it.
bool SelfSigned(const Cert& c);

// Whether parent issued and signed child.
bool SignedBy(const Cert& child, const Cert& parent);

}  // namespace pki
