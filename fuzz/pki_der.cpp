// One DER certificate as operators upload it, and the DER reader the
// PKCS#7, PKCS#8 and PKCS#12 readers are built on, walked over the input to
// its depth.
#include <cstdint>

#include "fuzz/support.h"
#include "pki/der.h"
#include "pki/material.h"

namespace {

void walk(std::string_view in, int depth) {
  while (!in.empty()) {
    auto e = pki::der::Next(in);
    if (!e) return;
    fuzz::Check(e->contents.size() <= e->full.size(), "an element's contents lie inside it");
    if (e->id == 0x06) (void)pki::der::OID(*e);
    if (e->id == 0x02) (void)pki::der::Int(*e);
    if ((e->id & 0x20) != 0 && depth < 32) walk(e->contents, depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes = fuzz::Text(data, size);
  if (auto m = pki::Decode("der", bytes, "")) fuzz::Check(m->Certs.size() == 1, "one DER certificate");
  walk(bytes, 0);
  return 0;
}
