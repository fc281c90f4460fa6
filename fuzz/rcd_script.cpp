// An rc.d script's declarations as the service catalogue reads them: name,
// description, rcvar, pidfile and the script's own default for rcvar.
#include <cstdint>
#include <string>

#include "fuzz/support.h"
#include "host/rcd/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = rcd::readMeta("sshd", fuzz::Text(data, size));
  (void)rcd::joinNotes(m.notes);
  bool clean = false;
  (void)rcd::expand(fuzz::Text(data, size), "sshd", clean);
  return 0;
}
