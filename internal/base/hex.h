// Bytes as hex digits: digests, key identifiers, random names, and the %XX
// escapes of a URL.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace base {

// Which letters Hex writes for the digits past 9.
enum class HexCase { kLower, kUpper };

// Each byte of bytes as two hex digits, with sep between bytes when it is
// not '\0': "3fa0", or "3F:A0" as certificate fingerprints are shown.
std::string Hex(std::string_view bytes, HexCase letters = HexCase::kLower, char sep = '\0');

// The value of the hex digit c, of either case; -1 when c is no hex digit.
int HexDigit(char c);

// The bytes that text's pairs of hex digits stand for; nullopt for an odd
// length or a character that is no hex digit. With only given, a letter of
// the other case is refused too: a text that only this program writes, in
// one form, is read in that form alone.
std::optional<std::string> Unhex(std::string_view text, std::optional<HexCase> only = std::nullopt);

// How PercentDecode reads the escapes of one part of a URL.
struct PercentRules {
  // A query's form: "+" stands for a blank. Elsewhere it is itself.
  bool plusIsBlank = false;
  // The bytes whose escape stays written as it came: a path keeps "%2F" so
  // that an escaped slash is never taken for a separator.
  std::string_view keepEscaped;
  // When set, judges each byte as it is read (escaped: it came as %XX);
  // one it refuses fails the whole decoding, as a host refuses characters
  // no host may hold.
  bool (*accept)(char c, bool escaped) = nullptr;
};

// s with each %XX escape (hex digits of either case) replaced by its byte,
// into out (cleared first). False, with out unspecified, when a '%' is not
// followed by two hex digits or rules.accept refuses a byte: a broken escape
// is refused, never kept as text, so that two readers of one URL cannot
// read it apart.
bool PercentDecode(std::string_view s, std::string& out, const PercentRules& rules = {});

}  // namespace base
