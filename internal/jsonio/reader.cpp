#include "internal/jsonio/reader.h"

#include <cmath>
#include <optional>
#include <system_error>

#include <boost/json/basic_parser_impl.hpp>
#include <fast_float/fast_float.h>
#include <fmt/format.h>

#include "internal/base/hex.h"
#include "internal/base/text.h"

namespace jsonio {

namespace {

namespace bj = boost::json;

// Validation only: every event is accepted and nothing is built.
struct NullHandler {
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_array_begin(bj::error_code&) { return true; }
  bool on_array_end(std::size_t, bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code&) { return true; }
  bool on_object_end(std::size_t, bj::error_code&) { return true; }
  bool on_string_part(bj::string_view, std::size_t, bj::error_code&) { return true; }
  bool on_string(bj::string_view, std::size_t, bj::error_code&) { return true; }
  bool on_key_part(bj::string_view, std::size_t, bj::error_code&) { return true; }
  bool on_key(bj::string_view, std::size_t, bj::error_code&) { return true; }
  bool on_number_part(bj::string_view, bj::error_code&) { return true; }
  bool on_int64(std::int64_t, bj::string_view, bj::error_code&) { return true; }
  bool on_uint64(std::uint64_t, bj::string_view, bj::error_code&) { return true; }
  bool on_double(double, bj::string_view, bj::error_code&) { return true; }
  bool on_bool(bool, bj::error_code&) { return true; }
  bool on_null(bj::error_code&) { return true; }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }
};

bj::parse_options scanOptions() {
  bj::parse_options opt;
  // Deep enough for any document the program reads, shallow enough that the
  // recursive decoders cannot run out of stack on hostile input.
  opt.max_depth = 512;
  // Invalid UTF-8 in strings is read as U+FFFD rather than refused, as the
  // program's callers and files have always been read.
  opt.allow_invalid_utf8 = true;
  return opt;
}

bool isWS(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The length of the JSON number that s starts with, 0 when it starts with
// none: a '-', one "0" or digits not starting with 0, then a '.' with
// digits, then an 'e' or 'E' with an optional sign and digits. A part
// without its digits ("1.", "1e") is not part of the number.
size_t numberLength(std::string_view s) {
  size_t i = 0;
  auto digits = [&](size_t at) {
    size_t j = at;
    while (j < s.size() && isDigit(s[j])) ++j;
    return j;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i >= s.size() || !isDigit(s[i])) return 0;
  i = s[i] == '0' ? i + 1 : digits(i);
  if (i + 1 < s.size() && s[i] == '.' && isDigit(s[i + 1])) i = digits(i + 1);
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    size_t j = i + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    if (j < s.size() && isDigit(s[j])) i = digits(j);
  }
  return i;
}

// Folds one character of a member name for matching: ASCII letters to lower
// case, and the Kelvin sign and the long s to the ASCII letters they fold to.
char32_t foldRune(char32_t r) {
  if (r >= 'A' && r <= 'Z') return r + ('a' - 'A');
  if (r == 0x212A) return 'k';
  if (r == 0x017F) return 's';
  return r;
}

int hex4(std::string_view s, size_t at) {
  if (at + 4 > s.size()) return -1;
  int v = 0;
  for (size_t k = 0; k < 4; ++k) {
    int d = base::HexDigit(s[at + k]);
    if (d < 0) return -1;
    v = (v << 4) | d;
  }
  return v;
}

// The validating parser refuses a \u escape that is half of a surrogate pair
// without its other half; the cursor reads one as U+FFFD, as it reads any
// invalid text. A copy of the same length with every such escape written as
// \uFFFD lets the parser judge the rest; none when the text holds no such
// escape.
std::optional<std::string> withoutLoneSurrogates(std::string_view s) {
  std::optional<std::string> out;
  bool inString = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (!inString) {
      inString = c == '"';
      continue;
    }
    if (c == '"') {
      inString = false;
      continue;
    }
    if (c != '\\' || i + 1 >= s.size()) continue;
    if (s[i + 1] != 'u') {
      ++i;
      continue;
    }
    int v = hex4(s, i + 2);
    if (v < 0xD800 || v > 0xDFFF) {
      i += 1;
      continue;
    }
    bool paired = v < 0xDC00 && i + 12 <= s.size() && s[i + 6] == '\\' && s[i + 7] == 'u' &&
                  hex4(s, i + 8) >= 0xDC00 && hex4(s, i + 8) <= 0xDFFF;
    if (paired) {
      i += 11;
      continue;
    }
    if (!out) out.emplace(s);
    out->replace(i, 6, "\\uFFFD");
    i += 5;
  }
  return out;
}

base::Result<size_t> scan(std::string_view text) {
  bj::basic_parser<NullHandler> p(scanOptions());
  bj::error_code ec;
  size_t n = p.write_some(false, text.data(), text.size(), ec);
  if (!ec || ec == bj::error::extra_data) {
    if (p.done()) return n;
  }
  if (ec == bj::error::incomplete || (!ec && !p.done())) {
    return base::Error::New("unexpected end of JSON input");
  }
  if (ec == bj::error::too_deep) {
    return base::Error::New("JSON input nested too deeply");
  }
  size_t at = n < text.size() ? n : text.size();
  if (at < text.size()) {
    return base::Error::New(fmt::format("invalid character {} at byte {} of the JSON input",
                                        base::QuoteRune(static_cast<unsigned char>(text[at])), at + 1));
  }
  return base::Error::New(fmt::format("invalid JSON input: {}", ec.message()));
}

}  // namespace

base::Result<size_t> ScanValue(std::string_view text) {
  auto n = scan(text);
  if (n) return n;
  // Only a refusal pays for the copy.
  if (auto fixed = withoutLoneSurrogates(text)) return scan(*fixed);
  return n;
}

void Cursor::skipWS() {
  while (pos_ < s_.size() && isWS(s_[pos_])) ++pos_;
}

char Cursor::Peek() {
  skipWS();
  return pos_ < s_.size() ? s_[pos_] : '\0';
}

std::string_view Cursor::SkipValue() {
  skipWS();
  size_t start = pos_;
  int depth = 0;
  do {
    char c = s_[pos_];
    if (c == '"') {
      ++pos_;
      while (s_[pos_] != '"') pos_ += (s_[pos_] == '\\') ? 2 : 1;
      ++pos_;
    } else if (c == '{' || c == '[') {
      ++depth;
      ++pos_;
    } else if (c == '}' || c == ']') {
      --depth;
      ++pos_;
    } else if (depth > 0) {
      ++pos_;  // separators, white space and scalars inside a container
    } else if (c == 't' || c == 'n') {
      pos_ += 4;  // true, null
    } else if (c == 'f') {
      pos_ += 5;  // false
    } else {
      // A number at the top ends where JSON's grammar ends it: what follows
      // ("1e5.5") is the caller's trailing data, never part of the value.
      pos_ += numberLength(s_.substr(pos_));
    }
  } while (depth > 0);
  return s_.substr(start, pos_ - start);
}

std::string Cursor::ReadString() {
  skipWS();
  std::string out;
  ++pos_;  // opening quote
  while (s_[pos_] != '"') {
    char c = s_[pos_];
    if (c != '\\') {
      auto b = static_cast<unsigned char>(c);
      if (b < 0x80) {
        out += c;
        ++pos_;
      } else {
        auto [r, size] = base::DecodeRune(s_, pos_);
        if (r == 0xFFFD && size == 1) {
          out += "\xEF\xBF\xBD";
        } else {
          out.append(s_.substr(pos_, size));
        }
        pos_ += size;
      }
      continue;
    }
    char e = s_[pos_ + 1];
    pos_ += 2;
    switch (e) {
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        auto read4 = [&](size_t at) {
          char32_t v = 0;
          for (size_t k = 0; k < 4; ++k) v = (v << 4) | static_cast<char32_t>(base::HexDigit(s_[at + k]));
          return v;
        };
        char32_t r = read4(pos_);
        pos_ += 4;
        if (r >= 0xD800 && r < 0xDC00) {
          if (pos_ + 6 <= s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
            char32_t lo = read4(pos_ + 2);
            if (lo >= 0xDC00 && lo < 0xE000) {
              r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
              pos_ += 6;
            } else {
              r = 0xFFFD;
            }
          } else {
            r = 0xFFFD;
          }
        } else if (r >= 0xDC00 && r < 0xE000) {
          r = 0xFFFD;
        }
        base::AppendUTF8(out, r);
        break;
      }
      default:
        out += e;  // " \ /
    }
  }
  ++pos_;  // closing quote
  return out;
}

std::string_view Cursor::ReadNumber() {
  skipWS();
  size_t start = pos_;
  pos_ += numberLength(s_.substr(pos_));
  return s_.substr(start, pos_ - start);
}

bool Cursor::ReadBool() {
  skipWS();
  bool v = s_[pos_] == 't';
  pos_ += v ? 4 : 5;
  return v;
}

void Cursor::ReadNull() {
  skipWS();
  pos_ += 4;
}

void Cursor::BeginObject() {
  skipWS();
  ++pos_;
}

bool Cursor::NextKey(std::string& key) {
  skipWS();
  if (s_[pos_] == '}') {
    ++pos_;
    return false;
  }
  if (s_[pos_] == ',') ++pos_;
  key = ReadString();
  skipWS();
  ++pos_;  // colon
  return true;
}

void Cursor::BeginArray() {
  skipWS();
  ++pos_;
}

bool Cursor::NextItem() {
  skipWS();
  if (s_[pos_] == ']') {
    ++pos_;
    return false;
  }
  if (s_[pos_] == ',') ++pos_;
  return true;
}

base::Result<boost::json::value> Cursor::ReadGeneric() {
  switch (Peek()) {
    case 'n':
      ReadNull();
      return boost::json::value(nullptr);
    case 't':
    case 'f':
      return boost::json::value(ReadBool());
    case '"':
      return boost::json::value(ReadString());
    case '[': {
      boost::json::array arr;
      BeginArray();
      while (NextItem()) {
        auto item = ReadGeneric();
        if (!item) return item.error();
        arr.push_back(std::move(*item));
      }
      return boost::json::value(std::move(arr));
    }
    case '{': {
      boost::json::object obj;
      BeginObject();
      std::string key;
      while (NextKey(key)) {
        auto item = ReadGeneric();
        if (!item) return item.error();
        obj.insert_or_assign(key, std::move(*item));
      }
      return boost::json::value(std::move(obj));
    }
    default: {
      std::string_view text = ReadNumber();
      double d = 0;
      if (!ParseDouble(text, d)) {
        return base::Error::New(
            fmt::format("the number {} in the JSON input does not fit a 64-bit float", text));
      }
      return boost::json::value(d);
    }
  }
}

bool ParseDouble(std::string_view text, double& out) {
  // fast_float reads the nearest double, correctly rounded and whatever the
  // locale, but reports no range: a number past the largest reads as
  // infinity, and one that lost every digit to zero as zero. The installed
  // version knows no JSON format of its own, and its general one reads more
  // than JSON ("1.", ".5", "01", "inf"): the text is held to JSON's grammar
  // first.
  if (text.empty() || numberLength(text) != text.size()) return false;
  double d = 0;
  const char* end = text.data() + text.size();
  auto res = fast_float::from_chars(text.data(), end, d);
  if (res.ec != std::errc() || res.ptr != end || !std::isfinite(d)) return false;
  if (d == 0) {
    // Zero is out of range only when the digits before the exponent were
    // not all zeros.
    for (char c : text) {
      if (c == 'e' || c == 'E') break;
      if (c >= '1' && c <= '9') return false;
    }
  }
  out = d;
  return true;
}

bool NameMatches(std::string_view given, std::string_view name, bool exact) {
  if (exact) return given == name;
  size_t i = 0;
  size_t j = 0;
  while (i < given.size() && j < name.size()) {
    auto [r, size] = base::DecodeRune(given, i);
    auto [q, qsize] = base::DecodeRune(name, j);
    if (foldRune(r) != foldRune(q)) return false;
    i += size;
    j += qsize;
  }
  return i == given.size() && j == name.size();
}

std::string_view SentWords(char c) {
  switch (c) {
    case '"':
      return "a string";
    case '{':
      return "an object";
    case '[':
      return "a list";
    case 't':
      return "true";
    case 'f':
      return "false";
    case 'n':
      return "null";
    default:
      return "a number";
  }
}

}  // namespace jsonio
