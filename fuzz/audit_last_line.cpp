// The audit trail's last line as start-up reads it: the chain's last hash,
// checked against the line's own hash; a trail that passes is then opened.
#include <cstdint>
#include <string>

#include "audit/audit.h"
#include "fuzz/support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = fuzz::WriteScratch("audit.log", "");
  fuzz::WriteScratch("audit.log", fuzz::Text(data, size));
  (void)audit::lastHash(path);
  return 0;
}
