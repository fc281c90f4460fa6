// A fleet master's claim as the Quorvane-Fleet-* headers carry it, then its
// proof checked against a fixed masters' authority (fuzz/data). The input is
// header lines, "Name: value", matched without regard to case.
#include <cstdint>
#include <string>
#include <vector>

#include <openssl/pem.h>

#include "fleet/claim.h"
#include "fleet/fence.h"
#include "fuzz/support.h"
#include "internal/base/text.h"
#include "internal/ossl/ossl.h"
#include "mcp/http/message.h"

#ifndef QV_FUZZ_DATA
#error "QV_FUZZ_DATA names the folder of the fuzz targets' fixed material"
#endif

namespace {

ossl::X509StorePtr masters() {
  ossl::X509StorePtr store(X509_STORE_new());
  ossl::BIOPtr bio(BIO_new_file(QV_FUZZ_DATA "/fleet-masters-ca.pem", "r"));
  fuzz::Check(store && bio, "the masters' authority is readable");
  ossl::X509Ptr ca(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  fuzz::Check(ca && X509_STORE_add_cert(store.get(), ca.get()) == 1, "the masters' authority loads");
  return store;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const ossl::X509StorePtr store = masters();
  std::vector<std::pair<std::string_view, std::string_view>> headers;
  fuzz::Pieces lines(fuzz::Text(data, size), "\n");
  std::string_view line;
  while (lines.Next(line)) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    headers.emplace_back(line.substr(0, colon), line.substr(colon + 1));
  }
  auto claim = fleet::FleetClaimFrom([&](std::string_view name) -> std::string_view {
    for (const auto& [k, v] : headers) {
      if (mcphttp::HeaderNameEqual(k, name)) return v;
    }
    return {};
  });
  if (!claim.Present || !claim.Malformed.empty()) return 0;
  // A time inside the fixed certificates' life.
  auto now = base::Time::FromUnix(1893456000);
  (void)fleet::verifyClaim(store.get(), claim, now);
  return 0;
}
