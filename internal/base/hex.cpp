#include "internal/base/hex.h"

namespace base {

std::string Hex(std::string_view bytes, HexCase letters, char sep) {
  const char* digits = letters == HexCase::kUpper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * (sep == '\0' ? 2 : 3));
  for (unsigned char b : bytes) {
    if (sep != '\0' && !out.empty()) out += sep;
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
  return out;
}

}  // namespace base
