// A PKCS#12 file as operators upload it, opened with the password "fuzz"
// (every iteration count checked before a key is derived).
#include <cstdint>

#include "fuzz/support.h"
#include "pki/material.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (auto m = pki::Decode("pkcs12", fuzz::Text(data, size), "fuzz")) {
    fuzz::Check(m->Certs.size() <= pki::kMaxCerts, "at most the certificate cap is kept");
  }
  return 0;
}
