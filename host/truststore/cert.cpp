#include "host/truststore/cert.h"

#include <ctime>

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include "host/truststore/pem.h"
#include "internal/base/hex.h"
#include "internal/base/text.h"
#include "internal/ossl/digest.h"
#include "internal/ossl/ossl.h"
#include "internal/ossl/x509.h"

namespace truststore {

namespace {

// Upper-case hex cut into pairs joined by ':'.
std::string colons(std::string_view bytes) { return base::Hex(bytes, base::HexCase::kUpper, ':'); }

std::string nameDER(const X509_NAME* name) {
  const unsigned char* der = nullptr;
  size_t len = 0;
  if (name == nullptr || X509_NAME_get0_der(const_cast<X509_NAME*>(name), &der, &len) != 1) return {};
  return std::string(reinterpret_cast<const char*>(der), len);
}

// The NIST name of an elliptic curve ("P-256"), or its own short name.
std::string curveName(const EVP_PKEY* key) {
  char group[80] = {0};
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) != 1) {
    return "(unknown)";
  }
  int nid = OBJ_sn2nid(group);
  if (nid == NID_undef) nid = OBJ_ln2nid(group);
  if (nid != NID_undef) {
    if (const char* nist = EC_curve_nid2nist(nid)) return nist;
  }
  return group;
}

}  // namespace

base::Result<Certificate> Certificate::FromDER(std::string_view der) {
  ossl::ClearErrorOnReturn guard;
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const auto* end = p + der.size();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (x == nullptr) {
    std::string why = ossl::TakeError();
    return base::Error::New("x509: malformed certificate" + (why.empty() ? "" : ": " + why));
  }
  Certificate c;
  c.x_ = std::shared_ptr<X509>(ossl::X509Ptr(x));
  if (p != end) return base::Error::New("x509: trailing data after the certificate");
  c.der_ = std::string(der);
  return c;
}

Certificate Certificate::Share(X509* x, std::string der) {
  Certificate c;
  ossl::X509Ptr shared = ossl::Share(x);
  if (!shared) return c;
  c.x_ = std::shared_ptr<X509>(std::move(shared));
  c.der_ = std::move(der);
  return c;
}

std::string Certificate::RawSubject() const { return x_ ? nameDER(X509_get_subject_name(x_.get())) : ""; }

std::string Certificate::RawIssuer() const { return x_ ? nameDER(X509_get_issuer_name(x_.get())) : ""; }

std::string Certificate::CommonName() const {
  return x_ ? ossl::NameValue(X509_get_subject_name(x_.get()), NID_commonName) : "";
}

base::Time Certificate::NotAfter() const {
  ossl::ClearErrorOnReturn guard;
  struct tm tm {};
  if (!x_ || ASN1_TIME_to_tm(X509_get0_notAfter(x_.get()), &tm) != 1) return {};
  return base::Time::FromUnix(timegm(&tm));
}

std::string Fingerprint(const Certificate& c) { return colons(ossl::SHA256Sum(c.DER())); }

base::Result<std::string> NormalizeFingerprint(std::string_view text) {
  std::string digits;
  for (char ch : base::TrimSpace(text)) {
    if (ch != ':' && ch != ' ' && ch != '-') digits += ch;
  }
  auto bytes = digits.size() == 64 ? base::Unhex(digits) : std::nullopt;
  if (!bytes) {
    return base::Error::New(fmt::format("fingerprint: {} is not a SHA-256 (64 hex digits, colons allowed)",
                                        base::QuoteN(text, 120)));
  }
  return colons(*bytes);
}

std::string UntrustID(const Certificate& c) { return ossl::SHA256Hex(c.DER()).substr(0, 16); }

bool SelfSigned(const Certificate& c) { return !c.empty() && ossl::SelfSigned(c.get()); }

bool IsAuthority(const Certificate& c) {
  if (c.empty()) return false;
  uint32_t flags = X509_get_extension_flags(c.get());
  if ((flags & EXFLAG_BCONS) != 0 && (flags & EXFLAG_CA) != 0) return true;
  return SelfSigned(c);
}

std::string WeakKey(const EVP_PKEY* key) {
  static const std::string kOther =
      "a key of this kind (DSA or another) is not accepted; use RSA of 2048 bits or more, ECDSA or Ed25519";
  if (key == nullptr) return kOther;
  ossl::ClearErrorOnReturn guard;
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
    case EVP_PKEY_RSA_PSS: {
      int bits = EVP_PKEY_get_bits(key);
      if (bits >= 2048) return {};
      return fmt::format("an RSA key of {} bits is too short; 2048 bits is the least accepted", bits);
    }
    case EVP_PKEY_EC: {
      std::string curve = curveName(key);
      if (curve == "P-256" || curve == "P-384" || curve == "P-521") return {};
      return "an ECDSA key on curve " + curve + " is not accepted; use P-256, P-384 or P-521";
    }
    case EVP_PKEY_ED25519:
      return {};
    default:
      return kOther;
  }
}

std::string CertPEM(const std::vector<Certificate>& certs) {
  std::string out;
  for (const auto& c : certs) out += EncodePEM("CERTIFICATE", c.DER());
  return out;
}

ParsedCerts ParseCertsPEM(std::string_view pem) {
  ParsedCerts out;
  size_t pos = 0;
  while (auto block = NextPEMBlock(pem, pos)) {
    pos = block->end;
    if (block->type != "CERTIFICATE") continue;
    auto cert = Certificate::FromDER(block->bytes);
    if (!cert.ok()) {
      out.err = cert.error();
      break;
    }
    out.certs.push_back(std::move(*cert));
  }
  return out;
}

}  // namespace truststore
