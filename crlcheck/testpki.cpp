/*
 * Makes certificates, keys and revocation lists in memory with OpenSSL and encodes them as DER or
 * PEM. MakeCA and MakeLeaf choose only the extensions and serial; issue builds and signs the
 * certificate for both. A Cert keeps its private key beside the certificate because MakeLeaf and
 * MakeCRL sign with the key of the authority passed to them. In certificates and lists alike the
 * signature comes last, since it covers the fields set before it.
 */
#include "crlcheck/testpki.h"

#include <openssl/ec.h>
#include <openssl/pem.h>

namespace crlcheck::testpki {

namespace {

void setName(X509_NAME* name, const std::string& cn) {
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
}

// The context tells OpenSSL which issuer and subject an extension value may refer to. X509_add_ext
// stores a copy, so ext still frees its own.
void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  ossl::X509ExtensionPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  X509_add_ext(cert, ext.get(), -1);
}

Cert issue(const std::string& cn, const Cert* issuer, long serial,
           const std::vector<std::pair<int, const char*>>& exts) {
  Cert c;
  c.key.reset(EVP_EC_gen("P-256"));
  c.cert.reset(X509_new());
  X509* x = c.cert.get();
  X509_set_version(x, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  // Validity starts an hour back, so the certificate is already in force when made, and ends 3650
  // days from now.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400L * 3650);
  X509_set_pubkey(x, c.key.get());
  setName(X509_get_subject_name(x), cn);
  // Without an issuer the certificate signs itself: signer is then x, whose subject name must
  // already be set to be copied as the issuer name.
  X509* signer = issuer ? issuer->cert.get() : x;
  X509_set_issuer_name(x, X509_get_subject_name(signer));
  for (const auto& [nid, value] : exts) addExt(x, signer, nid, value);
  X509_sign(x, issuer ? issuer->key.get() : c.key.get(), EVP_sha256());
  return c;
}

ossl::ASN1TimePtr asn1(base::Time t) { return ossl::ASN1TimePtr(ASN1_TIME_set(nullptr, static_cast<time_t>(t.sec))); }

}  // namespace

Cert MakeCA(const std::string& cn, CAOptions opt) {
  std::vector<std::pair<int, const char*>> exts;
  // With ca off the certificate still carries keyCertSign, so it is the basic constraints that
  // deny it is an authority.
  exts.emplace_back(NID_basic_constraints, opt.ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  exts.emplace_back(NID_key_usage, opt.crlSign ? "critical,keyCertSign,cRLSign" : "critical,keyCertSign");
  return issue(cn, nullptr, 1, exts);
}

Cert MakeLeaf(const std::string& cn, const Cert& ca, long serial, bool withDP) {
  std::vector<std::pair<int, const char*>> exts{{NID_basic_constraints, "CA:FALSE"}, {NID_ext_key_usage, "clientAuth"}};
  if (withDP) exts.emplace_back(NID_crl_distribution_points, "URI:http://crl.example/fleet.crl");
  return issue(cn, &ca, serial, exts);
}

std::string MakeCRL(const Cert& ca, const CRLOptions& opt) {
  ossl::X509CRLPtr crl(X509_CRL_new());
  X509_CRL_set_version(crl.get(), X509_CRL_VERSION_2);
  X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(ca.cert.get()));
  // The set1 calls copy the time, so the temporary from asn1 may end with the statement.
  X509_CRL_set1_lastUpdate(crl.get(), asn1(opt.thisUpdate).get());
  if (opt.nextUpdate) X509_CRL_set1_nextUpdate(crl.get(), asn1(*opt.nextUpdate).get());
  for (const auto& r : opt.revoked) {
    std::unique_ptr<X509_REVOKED, ossl::Deleter<X509_REVOKED, X509_REVOKED_free>> rev(X509_REVOKED_new());
    ossl::ASN1IntegerPtr serial(ASN1_INTEGER_new());
    ASN1_INTEGER_set(serial.get(), r.serial);
    X509_REVOKED_set_serialNumber(rev.get(), serial.get());
    X509_REVOKED_set_revocationDate(rev.get(), asn1(r.at).get());
    if (X509_CRL_add0_revoked(crl.get(), rev.get()) == 1) rev.release();  // the list owns it now
  }
  if (opt.number) {
    ossl::ASN1IntegerPtr n(ASN1_INTEGER_new());
    ASN1_INTEGER_set(n.get(), *opt.number);
    X509_CRL_add1_ext_i2d(crl.get(), NID_crl_number, n.get(), 0, 0);
  }
  if (opt.delta) {
    ossl::ASN1IntegerPtr base(ASN1_INTEGER_new());
    // A delta list names the full list it builds on, here number 1. The extension is critical, so
    // a reader that does not know it must not take the list for a complete one.
    ASN1_INTEGER_set(base.get(), 1);
    X509_CRL_add1_ext_i2d(crl.get(), NID_delta_crl, base.get(), 1, 0);
  }
  // Sorting puts the entries in serial order and must precede signing, which covers them as
  // encoded.
  X509_CRL_sort(crl.get());
  X509_CRL_sign(crl.get(), ca.key.get(), EVP_sha256());
  unsigned char* der = nullptr;
  // Given a null pointer, i2d allocates the buffer; own frees it once the string has copied the
  // bytes.
  int n = i2d_X509_CRL(crl.get(), &der);
  ossl::BytesPtr own(der);
  return std::string(reinterpret_cast<char*>(der), static_cast<size_t>(n));
}

std::string PEM(const std::string& type, const std::string& der) {
  ossl::BIOPtr out(BIO_new(BIO_s_mem()));
  PEM_write_bio(out.get(), type.c_str(), "", reinterpret_cast<const unsigned char*>(der.data()),
                static_cast<long>(der.size()));
  char* p = nullptr;
  // p points into the BIO's own buffer, so the text is copied before out is freed.
  long n = BIO_get_mem_data(out.get(), &p);
  return std::string(p, static_cast<size_t>(n));
}

std::string DER(const X509* cert) {
  unsigned char* der = nullptr;
  int n = i2d_X509(cert, &der);
  ossl::BytesPtr own(der);
  return std::string(reinterpret_cast<char*>(der), static_cast<size_t>(n));
}

ossl::X509StackPtr Chain(const std::vector<const Cert*>& certs) {
  ossl::X509StackPtr chain(sk_X509_new_null());
  for (const Cert* c : certs) {
    // The push takes no reference itself, so the stack's entry gets its own here.
    X509_up_ref(c->cert.get());
    sk_X509_push(chain.get(), c->cert.get());
  }
  return chain;
}

}  // namespace crlcheck::testpki
