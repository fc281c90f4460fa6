// Bytes as hex digits: digests, key identifiers, random names.
#pragma once

#include <string>
#include <string_view>

namespace base {

// Which letters Hex writes for the digits past 9.
enum class HexCase { kLower, kUpper };

// Each byte of bytes as two hex digits, with sep between bytes when it is
// not '\0': "3fa0", or "3F:A0" as certificate fingerprints are shown.
std::string Hex(std::string_view bytes, HexCase letters = HexCase::kLower, char sep = '\0');

}  // namespace base
