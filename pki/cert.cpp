/*
 * Wraps OpenSSL certificates and keys in shared handles and reads their fields. Parsing ends in
 * Cert::Adopt, which stores the encoding that equality later compares; borrowed keys go through
 * Key::Share, which takes a reference first. The readers accept an empty handle and answer with an
 * empty or zero value.
 */
#include "pki/cert.h"

#include <cstring>
#include <time.h>

#include "internal/ossl/x509.h"

namespace pki {

Cert Cert::Adopt(ossl::X509Ptr x) {
  Cert c;
  auto d = std::make_shared<Data>();
  // The first call measures and the second writes. Both must come before x is moved away below.
  int n = i2d_X509(x.get(), nullptr);
  if (n > 0) {
    d->der.resize(static_cast<size_t>(n));
    // i2d_X509 advances the pointer it is given, so it gets a copy.
    auto* p = reinterpret_cast<unsigned char*>(d->der.data());
    i2d_X509(x.get(), &p);
  }
  d->x = std::move(x);
  c.d_ = std::move(d);
  return c;
}

const std::string& Cert::DER() const {
  static const std::string kEmpty;
  return d_ ? d_->der : kEmpty;
}

bool operator==(const Cert& a, const Cert& b) {
  // Settles copies of one handle, and two empty handles, without comparing bytes.
  if (a.d_ == b.d_) return true;
  if (!a.d_ || !b.d_) return false;
  return a.d_->der == b.d_->der;
}

Key Key::Adopt(ossl::EVPPKeyPtr k) {
  Key key;
  auto d = std::make_shared<Data>();
  d->k = std::move(k);
  key.k_ = std::move(d);
  return key;
}

Key Key::Share(EVP_PKEY* k) {
  // The added reference is what the new handle later frees, leaving the owner's own intact.
  if (k == nullptr || EVP_PKEY_up_ref(k) != 1) return {};
  return Adopt(ossl::EVPPKeyPtr(k));
}

base::Result<Cert> ParseCertDER(std::string_view der) {
  ossl::ClearErrorOnReturn guard;
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const auto* end = p + der.size();
  if (der.size() > static_cast<size_t>(INT32_MAX))
    return base::Error::New("x509: the certificate is too large");
  ossl::X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!x) {
    std::string why = ossl::TakeError();
    return base::Error::New("x509: malformed certificate" + (why.empty() ? "" : ": " + why));
  }
  // d2i_X509 moves p past what it consumed, so even one extra byte leaves p short of end.
  if (p != end) return base::Error::New("x509: trailing data after the certificate");
  return Cert::Adopt(std::move(x));
}

Key PublicKey(const Cert& c) {
  if (!c) return {};
  return Key::Share(X509_get0_pubkey(c.get()));
}

bool CanSign(const EVP_PKEY* k) {
  if (k == nullptr) return false;
  return EVP_PKEY_is_a(k, "RSA") || EVP_PKEY_is_a(k, "EC") || EVP_PKEY_is_a(k, "ED25519");
}

std::string KeyTypeName(const EVP_PKEY* k) {
  if (k == nullptr) return "nil";
  const char* name = EVP_PKEY_get0_type_name(k);
  if (name != nullptr) return name;
  const char* sn = OBJ_nid2sn(EVP_PKEY_get_base_id(k));
  return sn != nullptr ? sn : "unknown key";
}

base::Time TimeOf(const ASN1_TIME* t) {
  struct tm tm;
  std::memset(&tm, 0, sizeof tm);
  // The null test must come first: ASN1_TIME_to_tm reads null as the current time.
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return {};
  // timegm reads the fields as UTC; mktime would shift them by the local zone.
  return base::Time::FromUnix(static_cast<int64_t>(::timegm(&tm)));
}

base::Time NotBefore(const Cert& c) { return c ? TimeOf(X509_get0_notBefore(c.get())) : base::Time{}; }
base::Time NotAfter(const Cert& c) { return c ? TimeOf(X509_get0_notAfter(c.get())) : base::Time{}; }

bool IsCA(const Cert& c) {
  if (!c) return false;
  return (X509_get_extension_flags(c.get()) & EXFLAG_CA) != 0;
}

std::string CommonName(const Cert& c) {
  if (!c) return {};
  return ossl::NameValue(X509_get_subject_name(c.get()), NID_commonName);
}

}  // namespace pki
