// The usage history file as start-up reads it; a history that decodes is
// written again and must read back.
#include <cstdint>
#include <string>

#include "fuzz/support.h"
#include "host/usage/historyfile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto store = usage::Decode(fuzz::Text(data, size));
  if (!store) return 0;
  std::string again;
  (*store)->Encode(again);
  fuzz::Check(static_cast<bool>(usage::Decode(again)), "a history written again reads back");
  return 0;
}
