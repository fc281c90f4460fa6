// A PKCS#8 private key: the encrypted form opened with the password "fuzz"
// (the derivation's cost checked before it runs), and the plain forms.
#include <cstdint>

#include "fuzz/support.h"
#include "pki/material.h"
#include "pki/pkcs8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view der = fuzz::Text(data, size);
  (void)pki::DecryptPKCS8(der, "fuzz");
  (void)pki::parseKeyDER("PRIVATE KEY", der);
  (void)pki::parseKeyDER("EC PRIVATE KEY", der);
  (void)pki::parseKeyDER("RSA PRIVATE KEY", der);
  return 0;
}
