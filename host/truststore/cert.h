// Certificates as the trust store names, finds and judges them: pure
// functions of a certificate's bytes, safe from any thread, touching no disk.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/x509.h>

#include "internal/base/error.h"
#include "internal/base/timefmt.h"

namespace truststore {

// A parsed certificate that keeps the exact DER it was read from. Copies
// share one parsed object, so anchors and plans can be passed around freely.
class Certificate {
 public:
  Certificate() = default;

  // Parses one DER certificate; bytes after it are refused.
  static base::Result<Certificate> FromDER(std::string_view der);
  // A certificate parsed already, shared rather than parsed again; der is
  // its encoding. Empty when x is null.
  static Certificate Share(X509* x, std::string der);

  bool empty() const { return x_ == nullptr; }
  // Borrowed; valid while any copy of this certificate lives.
  X509* get() const { return x_.get(); }
  const std::string& DER() const { return der_; }

  // The DER of the subject and issuer Names as they stand in the certificate.
  std::string RawSubject() const;
  std::string RawIssuer() const;
  // The last common name of the subject, as UTF-8; empty when it has none.
  std::string CommonName() const;
  base::Time NotAfter() const;

 private:
  std::shared_ptr<X509> x_;
  std::string der_;
};

// SHA-256 of the DER as upper-case hex pairs joined by ':' (95 characters),
// the form every trust tool shows and accepts.
std::string Fingerprint(const Certificate& c);

// A fingerprint as a caller may type it (either case; ':', ' ' and '-'
// anywhere; white space around it) in the form Fingerprint gives.
base::Result<std::string> NormalizeFingerprint(std::string_view text);

// The first 8 bytes of the SHA-256 in lower-case hex: the name of the
// agent's own untrust source of this certificate.
std::string UntrustID(const Certificate& c);

// The subject-name hash that hashed certificate directories name their
// copies by, as 8 lower-case hex digits, from the DER of a Name.
base::Result<std::string> SubjectHash(std::string_view nameDER);

// Whether the certificate names itself as issuer and its own key verifies
// its signature.
bool SelfSigned(const Certificate& c);

// The trust store's anchor rule: a CA by its basic constraints, or
// self-signed.
bool IsAuthority(const Certificate& c);

// Empty when the key is strong enough to trust, else the sentence that says
// why not (callers put it into their own errors). A null key is refused.
std::string WeakKey(const EVP_PKEY* key);

// One CERTIFICATE block per certificate, without headers, in order.
std::string CertPEM(const std::vector<Certificate>& certs);

// The certificates of the CERTIFICATE blocks of pem, in order; other blocks
// and text outside blocks are passed over. The first block that does not
// parse ends the walk: what came before it is returned with its error.
struct ParsedCerts {
  std::vector<Certificate> certs;
  base::Error err;
};
ParsedCerts ParseCertsPEM(std::string_view pem);

}  // namespace truststore
