/*
 * Turns a TLS peer's verified certificate into a Peer record, and a Peer into a short label.
 * PeerFromTLS passes the first certificate of VerifiedChain's result, the peer's own, to
 * PeerFromCert, which checks no trust itself.
 */
#include "mcp/http/peer.h"

#include <openssl/x509v3.h>

#include "internal/ossl/ossl.h"
#include "internal/ossl/x509.h"

namespace mcphttp {

namespace {

// Copies by stored length, so a zero byte inside a name does not cut it short.
std::string asn1Text(const ASN1_STRING* s) {
  if (s == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<size_t>(ASN1_STRING_length(s)));
}

}  // namespace

// OpenSSL reports X509_V_OK also when the peer sent no certificate, hence the chain checks. The
// chain is borrowed from ssl; callers must not free it.
STACK_OF(X509) * VerifiedChain(const SSL* ssl) {
  ossl::ClearErrorOnReturn clear;
  if (ssl == nullptr || SSL_get_verify_result(ssl) != X509_V_OK) return nullptr;
  STACK_OF(X509)* chain = SSL_get0_verified_chain(ssl);
  if (chain == nullptr || sk_X509_num(chain) == 0) return nullptr;
  return chain;
}

std::optional<Peer> PeerFromTLS(const SSL* ssl) {
  STACK_OF(X509)* chain = VerifiedChain(ssl);
  if (chain == nullptr) return std::nullopt;
  return PeerFromCert(sk_X509_value(chain, 0));
}

Peer PeerFromCert(X509* cert) {
  ossl::ClearErrorOnReturn clear;
  Peer p;
  p.CommonName = ossl::NameValue(X509_get_subject_name(cert), NID_commonName);
  p.Serial = ossl::Decimal(X509_get0_serialNumber(cert));
  p.Fingerprint = ossl::Fingerprint(cert);
  p.Issuer = ossl::NameValue(X509_get_issuer_name(cert), NID_commonName);
  ossl::GeneralNamesPtr sans(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  // One pass per kind: an email listed before a DNS name still comes after it. Other kinds, such
  // as IP addresses, are left out.
  for (int kind : {GEN_DNS, GEN_URI, GEN_EMAIL}) {
    for (int i = 0; sans && i < sk_GENERAL_NAME_num(sans.get()); ++i) {
      const GENERAL_NAME* g = sk_GENERAL_NAME_value(sans.get(), i);
      if (g->type != kind) continue;
      // dNSName, uniformResourceIdentifier and rfc822Name are all IA5
      // strings, held in the same member.
      p.SANs.push_back(asn1Text(g->d.ia5));
    }
  }
  return p;
}

std::string PeerString(const Peer* peer) {
  if (peer == nullptr) return "anonymous";
  // The common name alone need not be unique, so part of the fingerprint follows.
  if (!peer->CommonName.empty()) return peer->CommonName + " (" + peer->Fingerprint.substr(0, 12) + ")";
  return peer->Fingerprint;
}

}  // namespace mcphttp
