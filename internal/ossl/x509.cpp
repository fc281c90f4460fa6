#include "internal/ossl/x509.h"

#include <openssl/pem.h>

#include <cstring>

#include "internal/ossl/ossl.h"

namespace ossl {

std::string NameValue(const X509_NAME* name, int nid) {
  if (name == nullptr) return {};
  int last = -1;
  for (int i = X509_NAME_get_index_by_NID(name, nid, -1); i >= 0; i = X509_NAME_get_index_by_NID(name, nid, i)) {
    last = i;
  }
  if (last < 0) return {};
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, last)));
  if (n < 0) return {};
  BytesPtr own(utf8);
  return std::string(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
}

int AddPEMCertificates(X509_STORE* store, std::string_view pem) {
  ERR_clear_error();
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
  ERR_clear_error();
  return added;
}

}  // namespace ossl
