#include <arpa/inet.h>
#include <openssl/x509v3.h>

#include "acme/client/client.h"
#include "internal/ossl/ossl.h"
#include "pki/checks.h"
#include "pki/summary.h"

namespace acmecert {

namespace {

void freeExts(STACK_OF(X509_EXTENSION) * s) { sk_X509_EXTENSION_pop_free(s, X509_EXTENSION_free); }
using ExtStackPtr =
    std::unique_ptr<STACK_OF(X509_EXTENSION), ossl::Deleter<STACK_OF(X509_EXTENSION), freeExts>>;

// The digest a key signs requests with: none for Ed25519, SHA-256 else.
const EVP_MD* digestFor(EVP_PKEY* k) {
  return EVP_PKEY_get_base_id(k) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
}

}  // namespace

bool isIP(const std::string& name) {
  unsigned char buf[16];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

base::Result<std::string> makeCSR(const pki::Key& key, const std::vector<std::string>& names) {
  ossl::ClearErrorOnReturn guard;
  auto fail = [](const char* what) {
    return base::Errorf("the certificate request: {}: {}", what, ossl::TakeError());
  };
  auto split = pki::splitNames(names);
  ossl::X509ReqPtr req(X509_REQ_new());
  if (!req || X509_REQ_set_version(req.get(), X509_REQ_VERSION_1) != 1) return fail("new request");
  if (!split.DNS.empty() && split.DNS[0].size() <= 64) {
    X509_NAME* subject = X509_REQ_get_subject_name(req.get());
    const auto& cn = split.DNS[0];
    if (X509_NAME_add_entry_by_NID(subject, NID_commonName, MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(cn.data()),
                                   static_cast<int>(cn.size()), -1, 0) != 1) {
      return fail("common name");
    }
  }
  ossl::GeneralNamesPtr sans(GENERAL_NAMES_new());
  if (!sans) return fail("names");
  for (const auto& dns : split.DNS) {
    ossl::GeneralNamePtr gn(GENERAL_NAME_new());
    ASN1_IA5STRING* s = ASN1_IA5STRING_new();
    if (!gn || s == nullptr || ASN1_STRING_set(s, dns.data(), static_cast<int>(dns.size())) != 1) {
      ASN1_IA5STRING_free(s);
      return fail("a DNS name");
    }
    GENERAL_NAME_set0_value(gn.get(), GEN_DNS, s);
    if (sk_GENERAL_NAME_push(sans.get(), gn.get()) == 0) return fail("a DNS name");
    gn.release();
  }
  for (const auto& ip : split.IPs) {
    ossl::GeneralNamePtr gn(GENERAL_NAME_new());
    ASN1_OCTET_STRING* s = ASN1_OCTET_STRING_new();
    if (!gn || s == nullptr ||
        ASN1_OCTET_STRING_set(s, reinterpret_cast<const unsigned char*>(ip.data()),
                              static_cast<int>(ip.size())) != 1) {
      ASN1_OCTET_STRING_free(s);
      return fail("an address");
    }
    GENERAL_NAME_set0_value(gn.get(), GEN_IPADD, s);
    if (sk_GENERAL_NAME_push(sans.get(), gn.get()) == 0) return fail("an address");
    gn.release();
  }
  ExtStackPtr exts(sk_X509_EXTENSION_new_null());
  ossl::X509ExtensionPtr ext(X509V3_EXT_i2d(NID_subject_alt_name, 0, sans.get()));
  if (!exts || !ext || sk_X509_EXTENSION_push(exts.get(), ext.get()) == 0) return fail("names");
  ext.release();
  if (X509_REQ_add_extensions(req.get(), exts.get()) != 1) return fail("names");
  if (X509_REQ_set_pubkey(req.get(), key.get()) != 1) return fail("key");
  if (X509_REQ_sign(req.get(), key.get(), digestFor(key.get())) <= 0) return fail("signing");
  unsigned char* der = nullptr;
  int n = i2d_X509_REQ(req.get(), &der);
  if (n <= 0) return fail("encoding");
  ossl::BytesPtr owned(der);
  return std::string(reinterpret_cast<char*>(der), static_cast<size_t>(n));
}

base::Result<Issued> chainOf(const std::vector<std::string>& der, const pki::Key& key,
                             const std::vector<std::string>& names) {
  ossl::ClearErrorOnReturn guard;
  if (der.empty()) return base::Error::New("the CA sent no certificate");
  std::vector<pki::Cert> certs;
  for (const auto& d : der) {
    auto c = pki::ParseCertDER(d);
    if (!c) return base::Errorf("the CA sent a certificate that cannot be read: {}", base::W(c.error()));
    certs.push_back(std::move(*c));
  }
  Issued out;
  out.Leaf = certs[0];
  if (!pki::KeyMatches(out.Leaf, key))
    return base::Error::New("the CA sent a certificate that is not for this key");
  for (const auto& name : names) {
    bool ok = false;
    if (isIP(name)) {
      ok = X509_check_ip_asc(out.Leaf.get(), name.c_str(), 0) == 1;
    } else {
      std::string host = name.starts_with("*.") ? "wildcard-check." + name.substr(2) : name;
      ok = X509_check_host(out.Leaf.get(), host.data(), host.size(),
                           X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS,
                           nullptr) == 1;
    }
    if (!ok) return base::Errorf("the CA's certificate does not name {}", name);
  }
  out.Chain.assign(certs.begin() + 1, certs.end());
  if (!out.Chain.empty() && pki::SelfSigned(out.Chain.back())) out.Chain.pop_back();
  return out;
}

}  // namespace acmecert
