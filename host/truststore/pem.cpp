#include "host/truststore/pem.h"

#include <array>
#include <cstdint>

namespace truststore {

namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// One line from pos: its text without the line break and without trailing
// blanks, and the offset where the next line starts.
struct Line {
  std::string_view text;
  size_t next;
};

Line lineAt(std::string_view s, size_t pos) {
  size_t nl = s.find('\n', pos);
  size_t stop = nl == std::string_view::npos ? s.size() : nl;
  size_t next = nl == std::string_view::npos ? s.size() : nl + 1;
  std::string_view text = s.substr(pos, stop - pos);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return {text, next};
}

// Standard base64 with padding; blanks and line breaks are ignored.
std::optional<std::string> decodeBase64(std::string_view in) {
  static const std::array<int8_t, 256> table = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    for (size_t i = 0; i < kAlphabet.size(); ++i)
      t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
    return t;
  }();
  std::string out;
  out.reserve(in.size() * 3 / 4);
  uint32_t acc = 0;
  int have = 0;
  int pad = 0;
  for (char ch : in) {
    if (ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n') continue;
    if (ch == '=') {
      // Padding closes the last quantum: two or three characters before it.
      if (have < 2 || pad + have >= 4) return std::nullopt;
      ++pad;
      if (have + pad == 4) {
        acc <<= 6 * pad;
        out.push_back(static_cast<char>(acc >> 16));
        if (have == 3) out.push_back(static_cast<char>(acc >> 8));
        have = 0;
        acc = 0;
      }
      continue;
    }
    if (pad > 0) return std::nullopt;  // nothing may follow the padding
    int v = table[static_cast<unsigned char>(ch)];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (++have == 4) {
      out.push_back(static_cast<char>(acc >> 16));
      out.push_back(static_cast<char>(acc >> 8));
      out.push_back(static_cast<char>(acc));
      have = 0;
      acc = 0;
    }
  }
  if (have != 0 || (pad > 0 && out.empty())) return std::nullopt;
  return out;
}

std::string encodeBase64(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (size_t rest = in.size() - i; rest > 0) {
    uint32_t v = static_cast<unsigned char>(in[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// The block whose BEGIN marker stands at start, or nullopt with resume set
// to where the search goes on.
std::optional<PEMBlock> blockAt(std::string_view s, size_t start, size_t& resume) {
  Line typeLine = lineAt(s, start + kBegin.size());
  resume = typeLine.next;
  std::string_view type = typeLine.text;
  if (type.size() < kDashes.size() || type.substr(type.size() - kDashes.size()) != kDashes)
    return std::nullopt;
  type.remove_suffix(kDashes.size());

  PEMBlock b;
  b.type = std::string(type);
  b.start = start;
  size_t pos = typeLine.next;
  // Headers: "Key: value" lines right after the BEGIN line.
  while (pos < s.size()) {
    Line l = lineAt(s, pos);
    if (l.text.find(':') == std::string_view::npos) break;
    b.headers = true;
    pos = l.next;
  }
  resume = pos;

  // The END line: at the start of a line, naming the same type, with nothing
  // but blanks after its dashes.
  size_t endAt;
  if (s.substr(pos, kEnd.size()) == kEnd) {
    endAt = pos;
  } else {
    size_t nl = s.find(std::string("\n").append(kEnd), pos);
    if (nl == std::string_view::npos) return std::nullopt;
    endAt = nl + 1;
  }
  Line endLine = lineAt(s, endAt);
  std::string want = std::string(kEnd).append(type).append(kDashes);
  if (endLine.text != want) return std::nullopt;

  auto bytes = decodeBase64(s.substr(pos, endAt - pos));
  if (!bytes) return std::nullopt;
  b.bytes = std::move(*bytes);
  b.end = endLine.next;
  return b;
}

}  // namespace

std::optional<PEMBlock> NextPEMBlock(std::string_view text, size_t pos) {
  while (pos < text.size()) {
    size_t start = text.find(kBegin, pos);
    if (start == std::string_view::npos) return std::nullopt;
    size_t resume = start + 1;
    if (auto b = blockAt(text, start, resume)) return b;
    pos = resume > start ? resume : start + 1;
  }
  return std::nullopt;
}

std::string EncodePEM(std::string_view type, std::string_view bytes) {
  std::string b64 = encodeBase64(bytes);
  std::string out;
  out.reserve(b64.size() + b64.size() / 64 + 2 * type.size() + 40);
  out.append("-----BEGIN ").append(type).append("-----\n");
  for (size_t i = 0; i < b64.size(); i += 64) out.append(b64, i, 64).append("\n");
  out.append("-----END ").append(type).append("-----\n");
  return out;
}

}  // namespace truststore
