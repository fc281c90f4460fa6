/*
 * Builds keys, certificates, requests, revocation lists and PKCS#12 files in memory with the
 * OpenSSL library, and reads certificates and keys back from PEM files. Issue does the work behind
 * Authority, ClientLeaf, MasterCert and ServerCert, which only fill in a spec. A Cert carries its
 * private key, so one made here can be the issuer of the next or sign a list in MakeCRL. The DER
 * encoders give an empty string on failure, and a file that cannot be read gives a null
 * certificate or key.
 */
#include "testsupport/pki.h"

#include <fstream>
#include <sstream>

#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rsa.h>

#include "internal/fsutil/files.h"

namespace testsupport {

namespace {

std::string memText(BIO* bio) {
  char* p = nullptr;
  long n = BIO_get_mem_data(bio, &p);
  // p points into the BIO's own buffer, which has no ending zero: the text is copied by length
  // before the BIO is freed.
  return std::string(p, static_cast<size_t>(n));
}

ossl::EVPPKeyPtr newKey(KeyType type) {
  switch (type) {
    case KeyType::kP256:
      return ossl::EVPPKeyPtr(EVP_EC_gen("P-256"));
    case KeyType::kP384:
      return ossl::EVPPKeyPtr(EVP_EC_gen("P-384"));
    case KeyType::kEd25519:
      return ossl::EVPPKeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    case KeyType::kRSA2048:
      return ossl::EVPPKeyPtr(EVP_RSA_gen(2048));
  }
  return nullptr;
}

void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context holds what a value may be computed from: "hash" for the subject key identifier is
  // taken from cert's public key, so that key must be set first.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  ossl::X509ExtensionPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  // X509_add_ext stores a copy, so ext still frees its own; -1 appends. A value OpenSSL cannot
  // parse adds nothing.
  if (ext) X509_add_ext(cert, ext.get(), -1);
}

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : ",") + i;
  return out;
}

ossl::ASN1TimePtr asn1(base::Time t) {
  return ossl::ASN1TimePtr(ASN1_TIME_set(nullptr, static_cast<time_t>(t.sec)));
}

}  // namespace

std::string Cert::PEM() const {
  ossl::ClearErrorOnReturn clear;
  ossl::BIOPtr out(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(out.get(), cert.get());
  return memText(out.get());
}

std::string Cert::KeyPEM() const {
  ossl::ClearErrorOnReturn clear;
  ossl::BIOPtr out(BIO_new(BIO_s_mem()));
  // No cipher is given, so the key is written unencrypted and needs no password to load.
  PEM_write_bio_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  return memText(out.get());
}

std::string Cert::DER() const {
  ossl::ClearErrorOnReturn clear;
  // Null asks i2d_X509 to allocate the buffer itself; own then frees it.
  unsigned char* der = nullptr;
  int n = i2d_X509(cert.get(), &der);
  ossl::BytesPtr own(der);
  return n > 0 ? std::string(reinterpret_cast<char*>(der), static_cast<size_t>(n)) : std::string();
}

void Cert::Write(const std::string& certPath, const std::string& keyPath) const {
  (void)fsutil::WriteFileAtomic(certPath, PEM(), 0644);
  if (!keyPath.empty()) (void)fsutil::WriteFileAtomic(keyPath, KeyPEM(), 0600);
}

Cert Issue(const CertSpec& spec, const Cert* issuer) {
  ossl::ClearErrorOnReturn clear;
  Cert c;
  c.key = newKey(spec.key);
  c.cert.reset(X509_new());
  X509* x = c.cert.get();
  X509_set_version(x, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(x), spec.serial);
  // Starts an hour back, so a clock slightly behind still accepts it. The end counts from now: a
  // lifetime of 86400 seconds gives a span of 90000.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), static_cast<long>(spec.lifetime.count()));
  X509_set_pubkey(x, c.key.get());
  for (const auto& [field, value] : spec.subject) {
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), field.c_str(), MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0);
  }
  // Without an issuer the certificate signs itself: its subject must be filled in by now, because
  // it is copied as the issuer name.
  X509* signer = issuer ? issuer->cert.get() : x;
  X509_set_issuer_name(x, X509_get_subject_name(signer));
  if (spec.ca) {
    addExt(x, signer, NID_basic_constraints, "critical,CA:TRUE");
    addExt(x, signer, NID_key_usage, spec.crlSign ? "critical,keyCertSign,cRLSign" : "critical,keyCertSign");
    addExt(x, signer, NID_subject_key_identifier, "hash");
  } else {
    addExt(x, signer, NID_basic_constraints, "CA:FALSE");
    addExt(x, signer, NID_key_usage, "digitalSignature");
  }
  if (!spec.sans.empty()) addExt(x, signer, NID_subject_alt_name, join(spec.sans));
  if (!spec.eku.empty()) addExt(x, signer, NID_ext_key_usage, spec.eku);
  if (!spec.crlDP.empty()) addExt(x, signer, NID_crl_distribution_points, "URI:" + spec.crlDP);
  EVP_PKEY* signingKey = issuer ? issuer->key.get() : c.key.get();
  // Ed25519 signs the message itself and takes no digest.
  const EVP_MD* md = EVP_PKEY_get_base_id(signingKey) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
  // Last, because the signature covers the fields and extensions set above.
  X509_sign(x, signingKey, md);
  return c;
}

std::string CSR(const CSRSpec& spec) {
  ossl::ClearErrorOnReturn clear;
  // The key is dropped on return; the caller gets only the request.
  ossl::EVPPKeyPtr key = newKey(spec.key);
  ossl::X509ReqPtr req(X509_REQ_new());
  X509_REQ_set_version(req.get(), X509_REQ_VERSION_1);
  if (!spec.cn.empty()) {
    X509_NAME_add_entry_by_txt(X509_REQ_get_subject_name(req.get()), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(spec.cn.c_str()), -1, -1, 0);
  }
  X509_REQ_set_pubkey(req.get(), key.get());
  if (!spec.sans.empty()) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, nullptr, nullptr, req.get(), nullptr, 0);
    ossl::X509ExtensionPtr ext(
        X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, join(spec.sans).c_str()));
    ossl::X509ExtensionStackPtr exts(sk_X509_EXTENSION_new_null());
    // The stack owns ext only if the push succeeded; releasing it then keeps it from being freed
    // twice. X509_REQ_add_extensions encodes the stack into the request, so exts is still freed
    // here.
    if (sk_X509_EXTENSION_push(exts.get(), ext.get()) > 0) ext.release();
    X509_REQ_add_extensions(req.get(), exts.get());
  }
  const EVP_MD* md = EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_ED25519 ? nullptr : spec.digest();
  X509_REQ_sign(req.get(), key.get(), md);
  unsigned char* der = nullptr;
  int n = i2d_X509_REQ(req.get(), &der);
  ossl::BytesPtr own(der);
  return n > 0 ? std::string(reinterpret_cast<char*>(der), static_cast<size_t>(n)) : std::string();
}

Cert Authority(const std::string& cn, bool crlSign) {
  return Issue({.subject = {{"CN", cn}}, .ca = true, .crlSign = crlSign});
}

Cert ClientLeaf(const std::string& cn, const Cert& ca, long serial, bool withDP) {
  // An empty crlDP makes Issue leave out the distribution point.
  return Issue({.subject = {{"CN", cn}},
                .serial = serial,
                .eku = "clientAuth",
                .crlDP = withDP ? "http://crl.example/fleet.crl" : ""},
               &ca);
}

Cert MasterCert(const Cert& ca, const std::string& ou, const std::string& cn, long serial, bool withDP) {
  return Issue({.subject = {{"OU", ou}, {"CN", cn}},
                .serial = serial,
                .eku = "clientAuth",
                .crlDP = withDP ? "http://crl.fleet.example/masters.crl" : ""},
               &ca);
}

Cert ServerCert(const std::string& cn) {
  // No issuer, so a client has to trust this very certificate; the IP entry lets it match a
  // connection to 127.0.0.1.
  return Issue({.subject = {{"CN", cn}}, .serial = 3, .sans = {"IP:127.0.0.1"}, .eku = "serverAuth"});
}

ossl::X509NamePtr Name(const std::vector<NameEntry>& entries) {
  ossl::ClearErrorOnReturn clear;
  ossl::X509NamePtr name(X509_NAME_new());
  // The length is passed, so zero bytes in a value are kept. sameRDN joins an entry to the one
  // before it: OU=a, then CN=b with sameRDN, make the single part OU=a+CN=b; otherwise an entry
  // starts a part of its own.
  for (const auto& e : entries) {
    // A string type rather than an MBSTRING_* input form: the bytes are
    // kept as given and marked with that type.
    X509_NAME_add_entry_by_NID(name.get(), e.nid, e.type, reinterpret_cast<const unsigned char*>(e.value.data()),
                               static_cast<int>(e.value.size()), -1, e.sameRDN ? -1 : 0);
  }
  return name;
}

std::string MakeCRL(const Cert& ca, const CRLSpec& spec) {
  ossl::ClearErrorOnReturn clear;
  ossl::X509CRLPtr crl(X509_CRL_new());
  X509_CRL_set_version(crl.get(), X509_CRL_VERSION_2);
  // A given issuer replaces only the name: the list is still signed with ca's key.
  if (spec.issuer.empty()) {
    X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(ca.cert.get()));
  } else {
    X509_CRL_set_issuer_name(crl.get(), Name(spec.issuer).get());
  }
  base::Time thisUpdate =
      spec.thisUpdate.IsZero() ? base::Time::FromUnix(base::Time::Now().sec) : spec.thisUpdate;
  X509_CRL_set1_lastUpdate(crl.get(), asn1(thisUpdate).get());
  // Three cases: unset leaves the field out, zero means seven days after thisUpdate (1 March gives
  // 8 March), and another time is used as given.
  if (spec.nextUpdate) {
    base::Time next =
        spec.nextUpdate->IsZero() ? thisUpdate.Add(std::chrono::hours(24 * 7)) : *spec.nextUpdate;
    X509_CRL_set1_nextUpdate(crl.get(), asn1(next).get());
  }
  for (const auto& r : spec.revoked) {
    ossl::X509RevokedPtr rev(X509_REVOKED_new());
    ossl::ASN1IntegerPtr serial(ASN1_INTEGER_new());
    ASN1_INTEGER_set(serial.get(), r.serial);
    X509_REVOKED_set_serialNumber(rev.get(), serial.get());
    X509_REVOKED_set_revocationDate(rev.get(), asn1(r.at).get());
    if (X509_CRL_add0_revoked(crl.get(), rev.get()) == 1) rev.release();  // the list owns it now
  }
  if (spec.number) {
    ossl::ASN1IntegerPtr n(ASN1_INTEGER_new());
    ASN1_INTEGER_set(n.get(), *spec.number);
    X509_CRL_add1_ext_i2d(crl.get(), NID_crl_number, n.get(), 0, 0);
  }
  if (spec.delta) {
    ossl::ASN1IntegerPtr base(ASN1_INTEGER_new());
    ASN1_INTEGER_set(base.get(), 1);
    // Critical, so a reader that does not know delta lists must refuse this one instead of taking
    // it for a full list. The base it adds to is list 1.
    X509_CRL_add1_ext_i2d(crl.get(), NID_delta_crl, base.get(), 1, 0);
  }
  // Sorting reorders the entries by serial, so it has to come before the signature.
  X509_CRL_sort(crl.get());
  X509_CRL_sign(crl.get(), ca.key.get(), EVP_sha256());
  unsigned char* der = nullptr;
  int n = i2d_X509_CRL(crl.get(), &der);
  ossl::BytesPtr own(der);
  return n > 0 ? std::string(reinterpret_cast<char*>(der), static_cast<size_t>(n)) : std::string();
}

std::string ToPEM(const std::string& type, const std::string& der) {
  ossl::ClearErrorOnReturn clear;
  ossl::BIOPtr out(BIO_new(BIO_s_mem()));
  PEM_write_bio(out.get(), type.c_str(), "", reinterpret_cast<const unsigned char*>(der.data()),
                static_cast<long>(der.size()));
  return memText(out.get());
}

ossl::X509StackPtr Chain(const std::vector<const Cert*>& certs) {
  ossl::X509StackPtr chain(sk_X509_new_null());
  for (const Cert* c : certs) {
    // The stack gets a reference of its own, so it stays valid after the Cert is gone.
    X509_up_ref(c->cert.get());
    sk_X509_push(chain.get(), c->cert.get());
  }
  return chain;
}

std::string PKCS12(const Cert& leaf, const std::vector<const Cert*>& more, const std::string& password) {
  ossl::ClearErrorOnReturn clear;
  ossl::X509StackPtr cas = Chain(more);
  // Key and certificates are both encrypted with AES-256-CBC; the zeros take the library's
  // defaults. The result is null when, for one, leaf's key does not match its certificate.
  ossl::PKCS12Ptr p12(PKCS12_create(password.c_str(), nullptr, leaf.key.get(), leaf.cert.get(), cas.get(),
                                    NID_aes_256_cbc, NID_aes_256_cbc, 0, 0, 0));
  if (!p12) return {};
  unsigned char* der = nullptr;
  int n = i2d_PKCS12(p12.get(), &der);
  ossl::BytesPtr own(der);
  return n > 0 ? std::string(reinterpret_cast<char*>(der), static_cast<size_t>(n)) : std::string();
}

void CertFiles::Add(const std::string& name, const Cert& c, bool withKey) const {
  // An empty path is how Write is told to leave the key out.
  c.Write(crt(name), withKey ? key(name) : "");
}

namespace {

ossl::BIOPtr fileBIO(const std::string& path) {
  // A file that cannot be opened gives an empty BIO, in which PEM reading finds nothing.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string pem = ss.str();
  // A copy the BIO owns: the text goes when this returns.
  ossl::BIOPtr bio(BIO_new(BIO_s_mem()));
  if (bio) BIO_write(bio.get(), pem.data(), static_cast<int>(pem.size()));
  return bio;
}

}  // namespace

ossl::X509Ptr ReadCert(const std::string& path) {
  ossl::ClearErrorOnReturn clear;
  auto bio = fileBIO(path);
  // Takes the first certificate only: the rest of a chain file is not read.
  return ossl::X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

Cert ReadCertAndKey(const std::string& certPath, const std::string& keyPath) {
  ossl::ClearErrorOnReturn clear;
  Cert c;
  // The two files are read independently: either half can be null while the other is set.
  c.cert = ReadCert(certPath);
  auto bio = fileBIO(keyPath);
  c.key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  return c;
}

}  // namespace testsupport
