// A PKCS#7 certificate bundle as operators upload it, DER or PEM.
#include <cstdint>

#include "fuzz/support.h"
#include "pki/material.h"
#include "pki/pkcs7.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes = fuzz::Text(data, size);
  if (auto m = pki::Decode("pkcs7", bytes, "")) {
    fuzz::Check(m->Certs.size() <= pki::kMaxCerts, "at most the certificate cap is kept");
  }
  (void)pki::DecodePKCS7(bytes);
  return 0;
}
