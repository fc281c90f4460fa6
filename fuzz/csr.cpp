// Certificate requests: the DER an ACME finalization carries, checked
// against an order's names, and the PEM request a fleet master sends for
// its intermediate. The first input byte picks which.
#include <cstdint>
#include <string>
#include <vector>

#include <openssl/x509.h>

#include "acme/server/server.h"
#include "fuzz/support.h"
#include "internal/ossl/ossl.h"
#include "pki/master.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view in = fuzz::Text(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    ossl::ClearErrorOnReturn clear;
    const auto* p = reinterpret_cast<const unsigned char*>(in.data());
    ossl::X509ReqPtr req(d2i_X509_REQ(nullptr, &p, static_cast<long>(in.size())));
    if (!req) return 0;
    static const std::vector<std::string> names{"*.example", "192.0.2.1", "host.example"};
    (void)acmeserver::csrNamesMatch(req.get(), names);
  } else {
    (void)pki::ParseMasterCSR(in);
  }
  return 0;
}
