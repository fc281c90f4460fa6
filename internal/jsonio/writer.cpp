#include "internal/jsonio/writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/base/text.h"

namespace jsonio {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, unsigned v) {
  out += "\\u";
  out += kHex[(v >> 12) & 0xF];
  out += kHex[(v >> 8) & 0xF];
  out += kHex[(v >> 4) & 0xF];
  out += kHex[v & 0xF];
}

// What each byte of a string becomes: itself, a two-byte escape (its
// letter in shortLetter), a \u00XX escape, or the start of a sequence that is
// decoded first (bytes 0x80 and up).
enum : uint8_t { kAsIs, kShortEscape, kHexEscape, kMultiByte };

struct ByteClasses {
  uint8_t of[256];
  char shortLetter[256];
};

constexpr ByteClasses classes() {
  ByteClasses c{};
  for (int b = 0; b < 256; ++b) {
    c.of[b] = b >= 0x80 ? kMultiByte : b < 0x20 ? kHexEscape : kAsIs;
    c.shortLetter[b] = 0;
  }
  // <, > and & are escaped so that a reply can sit inside HTML unharmed.
  for (int b : {'<', '>', '&'}) c.of[b] = kHexEscape;
  constexpr std::pair<char, char> shorts[] = {{'"', '"'},  {'\\', '\\'}, {'\b', 'b'}, {'\f', 'f'},
                                              {'\n', 'n'}, {'\r', 'r'},   {'\t', 't'}};
  for (auto [b, letter] : shorts) {
    c.of[static_cast<unsigned char>(b)] = kShortEscape;
    c.shortLetter[static_cast<unsigned char>(b)] = letter;
  }
  return c;
}

constexpr ByteClasses kBytes = classes();

}  // namespace

void AppendEscaped(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    // A run of bytes that need no escape is copied at once.
    const auto* run = p;
    while (run < end && kBytes.of[*run] == kAsIs) ++run;
    if (run > p) {
      out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(run - p));
      p = run;
      continue;
    }
    const unsigned char b = *p;
    if (kBytes.of[b] == kShortEscape) {
      const char esc[2] = {'\\', kBytes.shortLetter[b]};
      out.append(esc, 2);
      ++p;
      continue;
    }
    if (kBytes.of[b] == kHexEscape) {
      appendUnicodeEscape(out, b);
      ++p;
      continue;
    }
    const size_t i = static_cast<size_t>(p - reinterpret_cast<const unsigned char*>(s.data()));
    auto [r, size] = base::DecodeRune(s, i);
    if (r == 0xFFFD && size == 1) {
      // The replacement character itself, not an escape: a line read back and
      // written again must come out byte for byte the same.
      out += "\xEF\xBF\xBD";
    } else if (r == 0x2028 || r == 0x2029) {
      appendUnicodeEscape(out, r);
    } else {
      out.append(s.substr(i, size));
    }
    p += size;
  }
}

std::string FormatFloat(double v) {
  // fmt writes the shortest digits that read back to v, but lays them out
  // by rules of its own (1e+16, 0.0001); they are taken apart into the
  // digits and the power of ten of the first, and laid out plainly, padded
  // with zeros, between 1e-6 and 1e21, and with an exponent outside.
  if (!std::isfinite(v)) return "null";
  const std::string text = fmt::format("{}", v);
  std::string out;
  size_t i = 0;
  if (text[0] == '-') {
    out += '-';
    i = 1;
  }
  std::string digits;
  int point = 0;  // digits before the decimal point, counted from digits[0]
  bool seenPoint = false;
  for (; i < text.size() && text[i] != 'e'; ++i) {
    if (text[i] == '.') {
      seenPoint = true;
      continue;
    }
    if (digits.empty() && text[i] == '0') {
      // A leading zero only moves the point.
      if (seenPoint) --point;
      continue;
    }
    digits += text[i];
    if (!seenPoint) ++point;
  }
  if (i < text.size()) point += std::stoi(text.substr(i + 1));
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  if (digits.empty()) return out + "0";

  double a = std::fabs(v);
  if (a < 1e-6 || a >= 1e21) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    int exp = point - 1;
    out += exp < 0 ? "e-" : "e+";
    out += std::to_string(exp < 0 ? -exp : exp);
    return out;
  }
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(point));
    out += '.';
    out += digits.substr(static_cast<size_t>(point));
  }
  return out;
}

void Writer::Int(int64_t v) {
  pre();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

void Writer::Uint(uint64_t v) {
  pre();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

void Writer::Float(double v) {
  pre();
  if (!std::isfinite(v) && !err_) {
    err_ = base::Error::New("json: unsupported value: " +
                            std::string(std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf")));
  }
  out_ += FormatFloat(v);
}

void Writer::String(std::string_view s) {
  pre();
  out_ += '"';
  AppendEscaped(out_, s);
  out_ += '"';
}

void Writer::Key(std::string_view k) {
  if (comma_) out_ += ',';
  out_ += '"';
  AppendEscaped(out_, k);
  out_ += "\":";
  comma_ = false;
}

void Writer::Value(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      Null();
      break;
    case boost::json::kind::bool_:
      Bool(v.get_bool());
      break;
    case boost::json::kind::int64:
      Int(v.get_int64());
      break;
    case boost::json::kind::uint64:
      Uint(v.get_uint64());
      break;
    case boost::json::kind::double_:
      Float(v.get_double());
      break;
    case boost::json::kind::string:
      String(std::string_view(v.get_string().data(), v.get_string().size()));
      break;
    case boost::json::kind::array:
      BeginArray();
      for (const auto& item : v.get_array()) Value(item);
      EndArray();
      break;
    case boost::json::kind::object: {
      const auto& obj = v.get_object();
      std::vector<const boost::json::key_value_pair*> members;
      members.reserve(obj.size());
      for (const auto& kv : obj) members.push_back(&kv);
      std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
        return std::string_view(a->key().data(), a->key().size()) <
               std::string_view(b->key().data(), b->key().size());
      });
      BeginObject();
      for (const auto* kv : members) {
        Key(std::string_view(kv->key().data(), kv->key().size()));
        Value(kv->value());
      }
      EndObject();
      break;
    }
  }
}

void Writer::Raw(std::string_view json) {
  pre();
  if (json.empty()) {
    out_ += "null";
    return;
  }
  // Compact it and give its strings the same escaping as everything else.
  size_t i = 0;
  while (i < json.size()) {
    char c = json[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
      continue;
    }
    if (c != '"') {
      out_ += c;
      ++i;
      continue;
    }
    out_ += '"';
    ++i;
    size_t start = i;
    while (i < json.size() && json[i] != '"') {
      if (json[i] == '\\') {
        i += 2;
      } else {
        ++i;
      }
    }
    // Escapes already in the text stay as they are; only bare characters
    // that the program always escapes are rewritten.
    std::string_view body = json.substr(start, i - start);
    size_t j = 0;
    while (j < body.size()) {
      auto b = static_cast<unsigned char>(body[j]);
      if (b == '\\') {
        out_.append(body.substr(j, 2));
        j += 2;
      } else if (b == '<' || b == '>' || b == '&') {
        appendUnicodeEscape(out_, b);
        ++j;
      } else if (b < 0x80) {
        out_ += static_cast<char>(b);
        ++j;
      } else {
        auto [r, size] = base::DecodeRune(body, j);
        if (r == 0xFFFD && size == 1) {
          out_ += "\xEF\xBF\xBD";
        } else if (r == 0x2028 || r == 0x2029) {
          appendUnicodeEscape(out_, r);
        } else {
          out_.append(body.substr(j, size));
        }
        j += size;
      }
    }
    out_ += '"';
    ++i;
  }
}

std::string Indent(std::string_view compact) {
  std::string out;
  out.reserve(compact.size() * 2);
  int depth = 0;
  auto newline = [&](int d) {
    out += '\n';
    out.append(static_cast<size_t>(d) * 2, ' ');
  };
  size_t i = 0;
  while (i < compact.size()) {
    char c = compact[i];
    switch (c) {
      case '"': {
        size_t start = i++;
        while (i < compact.size() && compact[i] != '"') i += (compact[i] == '\\') ? 2 : 1;
        ++i;
        out.append(compact.substr(start, i - start));
        continue;
      }
      case '{':
      case '[': {
        out += c;
        char close = c == '{' ? '}' : ']';
        if (i + 1 < compact.size() && compact[i + 1] == close) {
          out += close;
          i += 2;
          continue;
        }
        newline(++depth);
        break;
      }
      case '}':
      case ']':
        newline(--depth);
        out += c;
        break;
      case ',':
        out += c;
        newline(depth);
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += c;
    }
    ++i;
  }
  out += '\n';
  return out;
}

}  // namespace jsonio
