/*
 * Converts between bytes and unpadded base64url text. Both directions go through kAlphabet: the
 * encoder indexes it, and the decoder uses a reverse table built from it at compile time.
 */
#include "acme/jose/base64url.h"

#include <array>

#include <fmt/format.h>

namespace jose {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Characters outside the alphabet, "=" among them, stay at -1, which the decoder takes as illegal.
constexpr std::array<int8_t, 256> decodeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kDecode = decodeTable();

base::Error illegalAt(size_t at) { return base::Errorf("illegal base64url data at input byte {}", at); }

}  // namespace

std::string Base64URL(std::string_view bytes) {
  std::string out;
  // The exact length, rounded up: 1, 2 and 3 bytes need 2, 3 and 4 characters.
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    // The missing bytes count as zero: "f" is 0x66, whose bits split into 25 and 32, giving "Zg".
    uint32_t v = at(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    uint32_t v = (at(i) << 16) | (at(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

base::Result<std::string> DecodeBase64URL(std::string_view text) {
  // One character alone carries six bits, less than a byte.
  if (text.size() % 4 == 1) return illegalAt(text.size() - 1);
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    int8_t v = kDecode[static_cast<unsigned char>(text[i])];
    if (v < 0) return illegalAt(i);
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    // At most 12 bits are pending, so old bits shifted out of acc do no harm. For "Zm8", "m"
    // brings 12 bits, "f" is written and 4 remain; "8" makes 10, "o" is written and 2 remain.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Bits left over past the last whole byte are fill and are not looked at.
  return out;
}

}  // namespace jose
