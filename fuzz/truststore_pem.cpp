// The trust store's PEM scanner over a file of the store as another program
// may have left it (a copy, a source, the bundle): every block found, and
// the certificates of its CERTIFICATE blocks. A block is found where its
// BEGIN line stands, ends within the text, and the blocks follow one
// another; a CERTIFICATE block written back by the store is found again
// with the same bytes, as the bundle's edits rely on.
#include <cstdint>
#include <string>

#include "fuzz/support.h"
#include "host/truststore/cert.h"
#include "host/truststore/pem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::Text(data, size);
  size_t pos = 0;
  while (auto b = truststore::NextPEMBlock(text, pos)) {
    fuzz::Check(b->start >= pos && b->start < b->end && b->end <= text.size(), "a block lies after the last");
    fuzz::Check(text.substr(b->start).starts_with("-----BEGIN "), "a block starts at its BEGIN line");
    if (b->type == "CERTIFICATE") {
      const std::string again = truststore::EncodePEM(b->type, b->bytes);
      auto back = truststore::NextPEMBlock(again, 0);
      fuzz::Check(back && back->type == b->type && back->bytes == b->bytes && !back->headers &&
                      back->start == 0 && back->end == again.size(),
                  "a block written back reads back the same");
    }
    pos = b->end;
  }
  auto parsed = truststore::ParseCertsPEM(text);
  for (const auto& c : parsed.certs)
    fuzz::Check(!c.empty() && !c.DER().empty(), "a certificate read is whole");
  return 0;
}
