/*
 * Turns bytes into hex digits and back, and resolves the %XX escapes of a URL. HexDigit is the one
 * place a digit gets its value; Unhex and PercentDecode both take its -1 as a reason to refuse the
 * whole text.
 */
#include "internal/base/hex.h"

namespace base {

std::string Hex(std::string_view bytes, HexCase letters, char sep) {
  const char* digits = letters == HexCase::kUpper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * (sep == '\0' ? 2 : 3));
  // Unsigned, so that a byte such as 0xfa shifts to 15 and not to a negative index.
  for (unsigned char b : bytes) {
    if (sep != '\0' && !out.empty()) out += sep;
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> Unhex(std::string_view text, std::optional<HexCase> only) {
  if (text.size() % 2 != 0) return std::nullopt;
  auto digit = [only](char c) {
    if (only == HexCase::kLower && c >= 'A' && c <= 'F') return -1;
    if (only == HexCase::kUpper && c >= 'a' && c <= 'f') return -1;
    return HexDigit(c);
  };
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

bool PercentDecode(std::string_view s, std::string& out, const PercentRules& rules) {
  out.clear();
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool escaped = c == '%';
    if (escaped) {
      // Both digits must lie inside s: "%4" has size 2, so index 2 is out of range and the escape
      // is refused.
      int hi = i + 2 < s.size() ? HexDigit(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? HexDigit(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) return false;
      c = static_cast<char>(hi * 16 + lo);
    } else if (c == '+' && rules.plusIsBlank) {
      c = ' ';
    }
    // The rule sees the decoded byte, a "+" already turned into a blank included.
    if (rules.accept != nullptr && !rules.accept(c, escaped)) return false;
    if (escaped && rules.keepEscaped.find(c) != std::string_view::npos) {
      // Copied from s, so the digits keep their case: "%2f" stays "%2f".
      out.append(s.substr(i, 3));
    } else {
      out += c;
    }
    // Steps over the digits, so decoded output is not decoded again: "%2541" gives "%41", not "A".
    if (escaped) i += 2;
  }
  return true;
}

}  // namespace base
