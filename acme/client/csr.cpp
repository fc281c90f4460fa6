/*
 * Builds the certificate request that an order is finalized with and checks the certificates that
 * come back. makeCSR and chainOf take the same key and names, so what was requested is also what
 * the answer is held against. isIP decides in both the order and the check whether a name is
 * treated as an address. OpenSSL objects sit in owning pointers, so an early return frees them.
 */
#include <arpa/inet.h>
#include <openssl/x509v3.h>

#include "acme/client/client.h"
#include "internal/ossl/ossl.h"
#include "pki/checks.h"
#include "pki/sign.h"
#include "pki/summary.h"

namespace acmecert {

namespace {

// The digest a key signs requests with: none for Ed25519, SHA-256 else.
const EVP_MD* digestFor(EVP_PKEY* k) {
  // Ed25519 does its own hashing, and OpenSSL refuses to sign with it when a digest is given.
  return EVP_PKEY_get_base_id(k) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
}

}  // namespace

bool isIP(const std::string& name) {
  // 16 bytes hold an IPv6 address, the larger of the two forms; the parsed bytes are not used.
  unsigned char buf[16];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

base::Result<std::string> makeCSR(const pki::Key& key, const std::vector<std::string>& names) {
  ossl::ClearErrorOnReturn guard;
  auto fail = [](const char* what) {
    return base::Fail("the certificate request: {}: {}", what, ossl::TakeError());
  };
  auto split = pki::splitNames(names);
  ossl::X509ReqPtr req(X509_REQ_new());
  if (!req || X509_REQ_set_version(req.get(), X509_REQ_VERSION_1) != 1) return fail("new request");
  // X.509 limits a common name to 64 characters, and OpenSSL rejects a longer one. With 65 bytes
  // the subject stays empty, and the name is still requested as an alternative name.
  if (!split.DNS.empty() && split.DNS[0].size() <= 64) {
    X509_NAME* subject = X509_REQ_get_subject_name(req.get());
    const auto& cn = split.DNS[0];
    if (X509_NAME_add_entry_by_NID(subject, NID_commonName, MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(cn.data()),
                                   static_cast<int>(cn.size()), -1, 0) != 1) {
      return fail("common name");
    }
  }
  auto sans = pki::altNames(split.DNS, split.IPs);
  if (!sans) return base::Fail("the certificate request: names: {}", base::Cause(sans.error()));
  ossl::X509ExtensionStackPtr exts(sk_X509_EXTENSION_new_null());
  ossl::X509ExtensionPtr ext(X509V3_EXT_i2d(NID_subject_alt_name, 0, sans->get()));
  if (!exts || !ext || sk_X509_EXTENSION_push(exts.get(), ext.get()) == 0) return fail("names");
  // After a successful push the stack owns the extension; without this release it would be freed
  // twice. On a failed push ext still owns it.
  ext.release();
  if (X509_REQ_add_extensions(req.get(), exts.get()) != 1) return fail("names");
  if (X509_REQ_set_pubkey(req.get(), key.get()) != 1) return fail("key");
  // Returns the signature's size, not 1, so success is anything above zero.
  if (X509_REQ_sign(req.get(), key.get(), digestFor(key.get())) <= 0) return fail("signing");
  unsigned char* der = nullptr;
  int n = i2d_X509_REQ(req.get(), &der);
  if (n <= 0) return fail("encoding");
  // i2d_X509_REQ allocated the buffer because der was null. owned frees it after the string has
  // copied the bytes.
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
    if (!c) return base::Fail("the CA sent a certificate that cannot be read: {}", base::Cause(c.error()));
    certs.push_back(std::move(*c));
  }
  Issued out;
  // The first certificate is taken as the leaf, the order in which ACME sends a chain; the rest
  // keep their order.
  out.Leaf = certs[0];
  if (!pki::KeyMatches(out.Leaf, key))
    return base::Error::New("the CA sent a certificate that is not for this key");
  for (const auto& name : names) {
    bool ok = false;
    if (isIP(name)) {
      ok = X509_check_ip_asc(out.Leaf.get(), name.c_str(), 0) == 1;
    } else {
      // A wildcard is checked through a made-up host one label below it: "*.b.example" becomes
      // "wildcard-check.b.example". A leaf that names only b.example therefore fails.
      std::string host = name.starts_with("*.") ? "wildcard-check." + name.substr(2) : name;
      ok = X509_check_host(out.Leaf.get(), host.data(), host.size(),
                           X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS,
                           nullptr) == 1;
    }
    if (!ok) return base::Fail("the CA's certificate does not name {}", name);
  }
  out.Chain.assign(certs.begin() + 1, certs.end());
  // Only the last certificate is looked at. The leaf is not in Chain, so a self-signed leaf sent
  // alone is kept.
  if (!out.Chain.empty() && pki::SelfSigned(out.Chain.back())) out.Chain.pop_back();
  return out;
}

}  // namespace acmecert
