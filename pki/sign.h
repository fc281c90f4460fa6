// Making certificates: the one place that drives OpenSSL's certificate
// builder, so every certificate the authority signs gets the same serial
// rule, key identifiers and signature algorithm.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/timefmt.h"
#include "pki/cert.h"

namespace pki {

// A source of random bytes: fills buf with n bytes. Empty means the
// system's cryptographic source. It feeds serial numbers and name suffixes;
// keys always come from OpenSSL's own generator.
using Rand = std::function<base::Error(unsigned char* buf, size_t n)>;

// Reads n bytes from rand (the system's source when rand is empty).
base::Error readRandom(const Rand& rand, unsigned char* buf, size_t n);

// 2n lower-case hex digits of n random bytes.
base::Result<std::string> randomHex(const Rand& rand, size_t n);

// A distinguished name as the authority writes it: O, then OU, then CN.
struct Subject {
  std::vector<std::string> Organization;
  std::vector<std::string> OrganizationalUnit;
  std::string CommonName;
};

// The name of s, attributes in the order O, OU, CN.
base::Result<ossl::X509NamePtr> nameOf(const Subject& s);

// The subjectAltName value naming dns (host names, ASCII only) and then ips
// (4 or 16 bytes each), in order: certificates the authority signs and
// requests the ACME client sends name their holder the same way.
base::Result<ossl::GeneralNamesPtr> altNames(const std::vector<std::string>& dns,
                                             const std::vector<std::string>& ips);

// Key usage bits, as positions in the certificate's bit string.
enum KeyUsage : unsigned {
  kDigitalSignature = 1u << 0,
  kKeyEncipherment = 1u << 2,
  kCertSign = 1u << 5,
  kCRLSign = 1u << 6,
};

// What a certificate should say; sign turns it into one.
struct CertTemplate {
  pki::Subject Subject;
  base::Time NotBefore;
  base::Time NotAfter;
  unsigned KeyUsage = 0;
  std::vector<int> ExtKeyUsage;  // NIDs, in order
  bool BasicConstraintsValid = false;
  bool IsCA = false;
  int MaxPathLen = -1;                             // written when >= 0 on a CA
  std::vector<std::string> DNSNames;               // ASCII
  std::vector<std::string> IPAddresses;            // 4 or 16 bytes each
  std::vector<std::string> CRLDistributionPoints;  // URLs
};

// The profile every intermediate shares: digital signature, certificate and
// list signing, serverAuth and clientAuth, a CA that signs no further CA.
CertTemplate intermediateTemplate(const Subject& subject, base::Time notBefore, base::Time notAfter);

// Signs tmpl for pub with signer: issued by parent, or self-signed when
// parent is empty. The serial is random in 1..2^127; the subject key
// identifier is the first 20 bytes of SHA-256 over pub's DER
// SubjectPublicKeyInfo; the authority key identifier is the parent's.
base::Result<Cert> sign(const Rand& rand, const CertTemplate& tmpl, const Cert& parent, const Key& pub,
                        const Key& signer);

// The digest signatures by signer use: none for Ed25519, SHA-384 for a P-384
// key, SHA-512 for a P-521 key, SHA-256 for every other key. Certificates and
// revocation lists alike are signed with it.
const EVP_MD* digestFor(const Key& signer);

// A new ECDSA private key on the named curve ("P-256", "P-384").
base::Result<Key> newECKey(const char* curve);

// The subject's organisation and organisational unit values, in order.
Subject SubjectOf(const Cert& c);

}  // namespace pki
