// PEM text as operators upload it (certificates, keys in every form the
// reader knows, encrypted ones opened with the password "fuzz"), and the
// two PEM readers the authority uses on its own files.
#include <cstdint>

#include "fuzz/support.h"
#include "pki/material.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::Text(data, size);
  if (auto m = pki::Decode("pem", text, "fuzz")) {
    fuzz::Check(m->Certs.size() <= pki::kMaxCerts, "at most the certificate cap is kept");
    if (m->Key) (void)pki::KeyPEM(m->Key);
    (void)pki::CertPEM(m->Certs);
  }
  (void)pki::ParseKeyPEM(text);
  (void)pki::ParseCertsPEM(text);
  return 0;
}
