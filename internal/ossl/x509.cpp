#include "internal/ossl/x509.h"

#include <cstring>

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "internal/ossl/ossl.h"

namespace ossl {

namespace {

// The entry's value as UTF-8; false when it cannot be converted.
bool entryText(const X509_NAME_ENTRY* entry, std::string& out) {
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
  if (n < 0) return false;
  BytesPtr own(utf8);
  out.assign(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  return true;
}

}  // namespace

std::vector<std::string> CRLURLs(const X509* cert) {
  ClearErrorOnReturn clear;
  std::vector<std::string> out;
  if (cert == nullptr) return out;
  DistPointsPtr points(
      static_cast<CRL_DIST_POINTS*>(X509_get_ext_d2i(cert, NID_crl_distribution_points, nullptr, nullptr)));
  if (!points) return out;
  for (int i = 0; i < sk_DIST_POINT_num(points.get()); ++i) {
    const DIST_POINT* dp = sk_DIST_POINT_value(points.get(), i);
    if (dp->distpoint == nullptr || dp->distpoint->type != 0) continue;
    const GENERAL_NAMES* names = dp->distpoint->name.fullname;
    for (int j = 0; j < sk_GENERAL_NAME_num(names); ++j) {
      const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, j);
      if (gn->type != GEN_URI) continue;
      const ASN1_IA5STRING* uri = gn->d.uniformResourceIdentifier;
      out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)),
                       static_cast<size_t>(ASN1_STRING_length(uri)));
    }
  }
  return out;
}

std::vector<std::string> NameValues(const X509_NAME* name, int nid) {
  ClearErrorOnReturn clear;
  std::vector<std::string> out;
  if (name == nullptr) return out;
  for (int i = X509_NAME_get_index_by_NID(name, nid, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(name, nid, i)) {
    std::string value;
    if (entryText(X509_NAME_get_entry(name, i), value)) out.push_back(std::move(value));
  }
  return out;
}

std::string NameValue(const X509_NAME* name, int nid) {
  ClearErrorOnReturn clear;
  if (name == nullptr) return {};
  int last = -1;
  for (int i = X509_NAME_get_index_by_NID(name, nid, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(name, nid, i)) {
    last = i;
  }
  std::string value;
  if (last < 0 || !entryText(X509_NAME_get_entry(name, last), value)) return {};
  return value;
}

std::string Decimal(const ASN1_INTEGER* n) {
  ClearErrorOnReturn clear;
  BNPtr bn(ASN1_INTEGER_to_BN(n, nullptr));
  if (!bn) return {};
  CharsPtr text(BN_bn2dec(bn.get()));
  return text ? std::string(text.get()) : std::string();
}

int AddPEMCertificates(X509_STORE* store, std::string_view pem) {
  ClearErrorOnReturn clear;
  BIOPtr in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  int added = 0;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (!in || PEM_read_bio(in.get(), &name, &header, &data, &len) != 1) break;
    CharsPtr ownName(name), ownHeader(header);
    BytesPtr ownData(data);
    if (std::strcmp(name, "CERTIFICATE") != 0 || (header != nullptr && *header != '\0')) continue;
    const unsigned char* p = data;
    X509Ptr cert(d2i_X509(nullptr, &p, len));
    if (cert && X509_STORE_add_cert(store, cert.get()) == 1) ++added;
  }
  return added;
}

}  // namespace ossl
