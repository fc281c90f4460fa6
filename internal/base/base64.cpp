#include "internal/base/base64.h"

#include <array>
#include <cstdint>
#include <string.h>

namespace base {

namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<int8_t, 256> decodeTable(const char* alphabet) {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kStdTable = decodeTable(kStd);
constexpr auto kURLTable = decodeTable(kURL);

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

std::string EncodeBase64(std::string_view bytes, Base64Form form) {
  const char* alphabet = form.url ? kURL : kStd;
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    for (int shift = 18; shift >= 0; shift -= 6) out += alphabet[(v >> shift) & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  uint32_t v = at(i) << 16;
  if (rest == 2) v |= at(i + 1) << 8;
  out += alphabet[(v >> 18) & 63];
  out += alphabet[(v >> 12) & 63];
  if (rest == 2) out += alphabet[(v >> 6) & 63];
  if (form.padded) out.append(3 - rest, '=');
  return out;
}

Result<std::string> DecodeBase64(std::string_view text, Base64Form form) {
  const auto& table = form.url ? kURLTable : kStdTable;
  std::string_view what = form.url ? "base64url" : "base64";
  // Reserved whole so that no reallocation leaves a copy behind: the text
  // may be a private key, and what was decoded of it is wiped on failure.
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  auto illegalAt = [&](size_t at) {
    if (!out.empty()) ::explicit_bzero(out.data(), out.size());
    return Fail("illegal {} data at input byte {}", what, at);
  };
  uint32_t acc = 0;
  int have = 0;         // characters of the current group of four
  int pad = 0;          // "=" seen in it
  bool closed = false;  // fill ended the text: nothing but space may follow
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (form.skipSpace && isSpace(c)) continue;
    if (closed) return illegalAt(i);
    if (c == '=') {
      // Fill closes the last group, after two or three characters of it.
      if (!form.padded || have < 2) return illegalAt(i);
      ++pad;
      if (have + pad == 4) {
        acc <<= 6 * pad;
        out += static_cast<char>(acc >> 16);
        if (have == 3) out += static_cast<char>((acc >> 8) & 0xFF);
        closed = true;
      }
      continue;
    }
    if (pad > 0) return illegalAt(i);
    int8_t v = table[static_cast<unsigned char>(c)];
    if (v < 0) return illegalAt(i);
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (++have == 4) {
      out += static_cast<char>(acc >> 16);
      out += static_cast<char>((acc >> 8) & 0xFF);
      out += static_cast<char>(acc & 0xFF);
      have = 0;
      acc = 0;
    }
  }
  if (closed) return out;
  // One character alone carries six bits, less than a byte; any other
  // group cut short lacks the fill it needed.
  if (have == 1) return illegalAt(text.size() - 1);
  if (have > 0 && form.padded) return illegalAt(text.size());
  if (have >= 2) {
    acc <<= 6 * (4 - have);
    out += static_cast<char>(acc >> 16);
    if (have == 3) out += static_cast<char>((acc >> 8) & 0xFF);
  }
  return out;
}

}  // namespace base
