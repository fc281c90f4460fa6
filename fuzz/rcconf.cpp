// rc.conf files: the parser, the lookups the service tools make, and the
// one-line change the enable and disable tools write, which must parse
// again to the value set.
#include "host/rcconf/rcconf.h"

#include <cstdint>
#include <string>

#include "fuzz/support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto file = rcconf::Parse(fuzz::Text(data, size));
  if (!file) return 0;
  (void)file->Lookup("sshd_enable");
  (void)file->All("sshd_flags");
  std::string bytes = file->Bytes();
  auto again = rcconf::Parse(bytes);
  fuzz::Check(again && again->Bytes() == bytes, "a file's bytes parse to the same bytes");
  if (!file->Set("sshd_enable", "YES")) {
    auto set = rcconf::Parse(file->Bytes());
    fuzz::Check(static_cast<bool>(set), "a changed file parses");
    auto v = set->Lookup("sshd_enable");
    fuzz::Check(v && v->Text == "YES" && v->Literal, "the value set is read back as a literal");
  }
  return 0;
}
