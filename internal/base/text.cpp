#include "internal/base/text.h"

#include <algorithm>
#include <iterator>
#include <tuple>

namespace base {

namespace {

#include "internal/base/printable_table.inc"

constexpr char kHex[] = "0123456789abcdef";

void appendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 0xF]);
}

// Appends one character the way a quoted literal shows it. `width` is how many
// bytes it took in the input: a U+FFFD of width 1 is a malformed byte and is
// shown as that byte, while a well-formed U+FFFD is an ordinary symbol.
void appendEscaped(std::string& out, char32_t r, size_t width, unsigned char firstByte, char quote) {
  if (r == kReplacementChar && width == 1) {
    out += "\\x";
    appendHex(out, firstByte, 2);
    return;
  }
  if (r == static_cast<char32_t>(quote) || r == U'\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (IsPrint(r)) {
    AppendUTF8(out, r);
    return;
  }
  switch (r) {
    case U'\a':
      out += "\\a";
      return;
    case U'\b':
      out += "\\b";
      return;
    case U'\f':
      out += "\\f";
      return;
    case U'\n':
      out += "\\n";
      return;
    case U'\r':
      out += "\\r";
      return;
    case U'\t':
      out += "\\t";
      return;
    case U'\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < 0x20 || r == 0x7F) {
    out += "\\x";
    appendHex(out, r, 2);
  } else if (r < 0x10000) {
    out += "\\u";
    appendHex(out, r, 4);
  } else {
    out += "\\U";
    appendHex(out, r, 8);
  }
}

bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Sets frac to the last prec decimal digits of v as ".ddd" without trailing
// zeros (empty when they are all zero) and returns v without those digits.
uint64_t fracPart(std::string& frac, uint64_t v, int prec) {
  std::string digits;
  bool any = false;
  for (int i = 0; i < prec; ++i) {
    int d = static_cast<int>(v % 10);
    any = any || d != 0;
    if (any) digits.push_back(static_cast<char>('0' + d));
    v /= 10;
  }
  if (any) {
    digits.push_back('.');
    std::reverse(digits.begin(), digits.end());
  }
  frac = std::move(digits);
  return v;
}

// Hours, minutes and seconds for magnitudes of a second and more.
std::string formatHMS(bool neg, uint64_t wholeSeconds, uint64_t fracNanos) {
  std::string frac;
  fracPart(frac, fracNanos, 9);
  std::string out = neg ? "-" : "";
  uint64_t h = wholeSeconds / 3600, m = (wholeSeconds / 60) % 60, s = wholeSeconds % 60;
  if (h > 0) out += std::to_string(h) + "h";
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  out += std::to_string(s) + frac + "s";
  return out;
}

}  // namespace

std::pair<char32_t, size_t> DecodeRune(std::string_view s, size_t pos) {
  if (pos >= s.size()) return {kReplacementChar, 0};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  size_t avail = s.size() - pos;
  unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1};
  const std::pair<char32_t, size_t> bad{kReplacementChar, 1};
  size_t n;
  // The second byte's range is narrowed per lead byte; this is what rejects
  // overlong forms, surrogates and values past U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t r;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    r = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return bad;
  }
  if (avail < 2 || p[1] < lo || p[1] > hi) return bad;
  for (size_t i = 1; i < n; ++i) {
    if (i >= avail || !isContinuation(p[i])) return bad;
    r = (r << 6) | (p[i] & 0x3F);
  }
  return {r, n};
}

void AppendUTF8(std::string& out, char32_t r) {
  if (r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = kReplacementChar;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool IsPrint(char32_t r) {
  // First range whose last code point is not below r; r is printable when
  // that range also starts at or before it.
  auto it = std::lower_bound(
      std::begin(kPrintable), std::end(kPrintable), r,
      [](const std::pair<char32_t, char32_t>& range, char32_t v) { return range.second < v; });
  return it != std::end(kPrintable) && it->first <= r;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto [r, width] = DecodeRune(s, i);
    appendEscaped(out, r, width, static_cast<unsigned char>(s[i]), '"');
    i += width;
  }
  out.push_back('"');
  return out;
}

std::string QuoteN(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t count = 0; i < s.size() && count < n; ++count) i += DecodeRune(s, i).second;
  return Quote(s.substr(0, i));
}

std::string QuoteRune(char32_t r) {
  if (r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = kReplacementChar;
  std::string out = "'";
  // Width 0 marks a character given as a value, never a malformed byte.
  appendEscaped(out, r, 0, 0, '\'');
  out.push_back('\'');
  return out;
}

std::string ListV(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += items[i];
  }
  out.push_back(']');
  return out;
}

bool IsSpace(char32_t r) {
  switch (r) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

char LowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerASCII(c);
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i] && LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  }
  return true;
}

namespace {

// White space among the ASCII characters, as IsSpace has it.
bool asciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  const std::string_view whole = s;
  // Most texts start and end in ASCII. An ASCII byte is a character of its
  // own wherever it stands (no UTF-8 sequence, valid or not, takes one in),
  // so ASCII white space is taken off both ends byte by byte, and the text
  // is done once both ends hold an ASCII character that is no white space.
  auto ascii = [](char c) { return static_cast<unsigned char>(c) < 0x80; };
  size_t lo = 0, hi = s.size();
  while (lo < hi && asciiSpace(static_cast<unsigned char>(s[lo]))) ++lo;
  while (hi > lo && asciiSpace(static_cast<unsigned char>(s[hi - 1]))) --hi;
  if (lo == hi) return s.substr(0, 0);
  if (ascii(s[lo]) && ascii(s[hi - 1])) return s.substr(lo, hi - lo);
  s = s.substr(lo, hi - lo);
  // One forward pass: UTF-8 resynchronises on every lead byte, so the
  // characters found walking forward are the ones a backward walk would find.
  size_t begin = s.size(), end = 0;
  for (size_t i = 0; i < s.size();) {
    auto [r, width] = DecodeRune(s, i);
    bool bad = r == kReplacementChar && width == 1;
    if (bad || !IsSpace(r)) {
      if (begin == s.size()) begin = i;
      end = i + width;
    }
    i += width;
  }
  if (begin >= end) return whole.substr(0, 0);
  return s.substr(begin, end - begin);
}

std::vector<std::string_view> SplitBlanks(std::string_view s) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos <= s.size()) {
    size_t sp = s.find(' ', pos);
    if (sp == std::string_view::npos) sp = s.size();
    if (sp > pos) out.push_back(s.substr(pos, sp - pos));
    pos = sp + 1;
  }
  return out;
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  bool inField = false;
  for (size_t i = 0; i < s.size();) {
    // An ASCII byte is a character of its own: no decoding needed.
    const auto b = static_cast<unsigned char>(s[i]);
    bool space;
    size_t width = 1;
    if (b < 0x80) {
      space = asciiSpace(b);
    } else {
      char32_t r;
      std::tie(r, width) = DecodeRune(s, i);
      space = !(r == kReplacementChar && width == 1) && IsSpace(r);
    }
    if (space && inField) {
      out.push_back(s.substr(start, i - start));
      inField = false;
    } else if (!space && !inField) {
      start = i;
      inField = true;
    }
    i += width;
  }
  if (inField) out.push_back(s.substr(start));
  return out;
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  // Written in one pass into a buffer the size of the input: the cleaned
  // path is never longer, so a path costs one allocation at most.
  std::string out;
  out.reserve(p.size());
  size_t r = 0;
  // out's length below which ".." cannot climb: the root, or the ".." a
  // relative path keeps because nothing before them can be removed.
  size_t bottom = 0;
  if (rooted) {
    out.push_back('/');
    r = bottom = 1;
  }
  const auto endsElem = [&](size_t i) { return i == p.size() || p[i] == '/'; };
  while (r < p.size()) {
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && endsElem(r + 1)) {
      ++r;
    } else if (p[r] == '.' && r + 1 < p.size() && p[r + 1] == '.' && endsElem(r + 2)) {
      r += 2;
      if (out.size() > bottom) {
        size_t w = out.size() - 1;
        while (w > bottom && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out.append("..");
        bottom = out.size();
      }
    } else {
      if (out.size() > (rooted ? 1u : 0u)) out.push_back('/');
      for (; r < p.size() && p[r] != '/'; ++r) out.push_back(p[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string ModeString(uint32_t mode) {
  constexpr uint32_t kTypeMask = 0170000, kDir = 0040000, kLink = 0120000;
  std::string out(10, '-');
  if ((mode & kTypeMask) == kDir) out[0] = 'd';
  if ((mode & kTypeMask) == kLink) out[0] = 'L';
  constexpr char kLetters[] = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) {
    if (mode & (1u << (8 - i))) out[1 + i] = kLetters[i];
  }
  return out;
}

std::string Octal4(uint32_t perm) {
  perm &= 0777;
  std::string out(4, '0');
  for (int i = 3; i >= 1; --i) {
    out[i] = static_cast<char>('0' + (perm & 7));
    perm >>= 3;
  }
  return out;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  const bool neg = n < 0;
  // Through unsigned arithmetic so the most negative value has a magnitude.
  uint64_t u = neg ? ~static_cast<uint64_t>(n) + 1 : static_cast<uint64_t>(n);
  if (u == 0) return "0s";
  constexpr uint64_t kSecond = 1000000000;
  if (u >= kSecond) return formatHMS(neg, u / kSecond, u % kSecond);
  const char* unit;
  int prec;
  if (u < 1000) {
    unit = "ns";
    prec = 0;
  } else if (u < 1000000) {
    unit = "\u00b5s";
    prec = 3;
  } else {
    unit = "ms";
    prec = 6;
  }
  std::string frac;
  uint64_t whole = fracPart(frac, u, prec);
  return (neg ? "-" : "") + std::to_string(whole) + frac + unit;
}

std::string FormatSeconds(int64_t seconds) {
  if (seconds == 0) return "0s";
  const bool neg = seconds < 0;
  uint64_t u = neg ? ~static_cast<uint64_t>(seconds) + 1 : static_cast<uint64_t>(seconds);
  return formatHMS(neg, u, 0);
}

}  // namespace base
