// Text forms shared by every message the agent writes. Operators and the
// tools that read our replies were shown these exact forms long before this
// code existed, so each helper reproduces a conventional form byte for byte
// (quoted literals, lists, durations, file modes) rather than inventing one.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base {

// Hashes text of any form alike, so that a set or map keyed by std::string
// (with std::equal_to<> as its equality) finds a std::string_view without
// making a string of it.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// The character a malformed byte decodes to.
inline constexpr char32_t kReplacementChar = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

// Decodes the code point starting at byte pos. A byte that does not start a
// well-formed sequence (overlong forms, surrogates, values past U+10FFFF,
// cut-off sequences, stray continuation bytes) gives U+FFFD with length 1, so
// a caller can step over bad input one byte at a time. At or past the end it
// gives U+FFFD with length 0.
std::pair<char32_t, size_t> DecodeRune(std::string_view s, size_t pos);

// Appends r as UTF-8; surrogates and values past U+10FFFF become U+FFFD.
void AppendUTF8(std::string& out, char32_t r);

// Whether r is shown as itself in a quoted literal: letters, marks, numbers,
// punctuation, symbols and the ASCII space. Other spaces (U+00A0, U+2028)
// are not, so an operator can tell them from a blank.
bool IsPrint(char32_t r);

// A double-quoted literal of s with backslash escapes: printable characters
// as themselves, \a \b \f \n \r \t \v, \xXX for other control bytes and for
// each byte of malformed UTF-8, \uXXXX or \UXXXXXXXX for other unprintable
// characters. Hex digits are lower case.
std::string Quote(std::string_view s);

// Quote of the first n characters of s (code points; a malformed byte counts
// as one), so a hostile value cannot make a message arbitrarily long.
std::string QuoteN(std::string_view s, size_t n);

// A single-quoted character literal with the same escapes as Quote, except
// that ' is escaped instead of ". A value that is not a character (a
// surrogate, past U+10FFFF) is shown as U+FFFD.
std::string QuoteRune(char32_t r);

// A list of texts as "[a b c]"; "[]" when empty. Items are not quoted.
std::string ListV(const std::vector<std::string>& items);

// Unicode white space: \t \n \v \f \r, space, U+0085, U+00A0 and the
// separators U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool IsSpace(char32_t r);

// c lowered when it is an ASCII capital letter, else c itself; s with each
// of its bytes so. No locale and no other alphabet takes part: names,
// schemes and keywords are ASCII, and a letter of another script must not
// turn into one that passes an ASCII check.
char LowerASCII(char c);
std::string LowerASCII(std::string_view s);

// a and b are equal when ASCII letters are compared without their case
// (header values, scheme and repository names); other bytes must match.
bool EqualFoldASCII(std::string_view a, std::string_view b);

// s without leading and trailing white space. Malformed bytes are kept.
std::string_view TrimSpace(std::string_view s);

// The runs of s between white space, never empty ones.
std::vector<std::string_view> Fields(std::string_view s);

// The runs of s between blanks (' '), never empty ones: for lines whose
// fields are separated by blanks alone, where other white space (a tab,
// U+00A0) belongs to a field.
std::vector<std::string_view> SplitBlanks(std::string_view s);

// The shortest slash-separated path naming the same file lexically: repeated
// slashes collapsed, "." elements dropped, "x/.." pairs removed, ".." at the
// root of an absolute path dropped, no trailing slash except for "/"; the
// empty path is ".". Symbolic links are not consulted.
std::string CleanPath(std::string_view p);

// A mode as a directory listing shows it, such as "-rw-r-----": a type letter
// ('d' directory, 'L' symbolic link, '-' anything else) and the nine
// permission bits. Set-user-id, set-group-id and sticky bits are not shown;
// the messages that print modes speak of read, write and execute only.
std::string ModeString(uint32_t mode);

// The permission bits (mode & 0777) as four octal digits: "0600".
std::string Octal4(uint32_t perm);

// A duration as the program writes it: "0s", "100ns", "1.5µs", "500ms",
// "1.5s", "2m0s", "1h2m3.5s", "24h0m0s"; negative ones with a leading '-'.
// Fractions carry no trailing zeros.
std::string FormatDuration(std::chrono::nanoseconds d);
// FormatDuration of whole seconds; also exact past the ~292 years that
// nanoseconds can hold.
std::string FormatSeconds(int64_t seconds);

}  // namespace base
