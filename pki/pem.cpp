#include "pki/pem.h"

#include <array>
#include <string.h>

namespace pki {

namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// One line without its newline and without trailing blanks, tabs and
// carriage returns; rest is what follows the newline.
std::string_view getLine(std::string_view data, std::string_view* rest) {
  size_t nl = data.find('\n');
  std::string_view line = nl == std::string_view::npos ? data : data.substr(0, nl);
  *rest = nl == std::string_view::npos ? std::string_view{} : data.substr(nl + 1);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
    line.remove_suffix(1);
  return line;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Standard base64 with padding; blanks, tabs and line breaks are skipped.
bool decodeBase64(std::string_view in, std::string& out) {
  static const std::array<int8_t, 256> kValue = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    for (size_t i = 0; i < kAlphabet.size(); ++i)
      t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
    return t;
  }();
  out.clear();
  out.reserve(in.size() / 4 * 3);
  uint32_t acc = 0;
  int have = 0, pad = 0;
  for (char ch : in) {
    if (ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n') continue;
    if (ch == '=') {
      if (have < 2) return false;
      ++pad;
      acc <<= 6;
      if (++have == 4) {
        if (pad == 1) {
          out += static_cast<char>(acc >> 16);
          out += static_cast<char>((acc >> 8) & 0xFF);
        } else {
          out += static_cast<char>(acc >> 16);
        }
        have = 0;
        acc = 0;
      }
      continue;
    }
    // Nothing but padding may follow padding.
    if (pad > 0) return false;
    int v = kValue[static_cast<uint8_t>(ch)];
    if (v < 0) return false;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (++have == 4) {
      out += static_cast<char>(acc >> 16);
      out += static_cast<char>((acc >> 8) & 0xFF);
      out += static_cast<char>(acc & 0xFF);
      have = 0;
      acc = 0;
    }
  }
  return have == 0;
}

}  // namespace

bool PEMBlock::HasHeader(std::string_view key) const {
  for (const auto& [k, v] : headers) {
    if (k == key) return true;
  }
  return false;
}

std::optional<PEMBlock> NextPEMBlock(std::string_view data, std::string_view* rest) {
  std::string_view cur = data;
  for (;;) {
    // A block starts at the beginning of the text or of a line.
    if (cur.substr(0, kBegin.size()) == kBegin) {
      cur.remove_prefix(kBegin.size());
    } else {
      size_t at = cur.find("\n-----BEGIN ");
      if (at == std::string_view::npos) return std::nullopt;
      cur.remove_prefix(at + 1 + kBegin.size());
    }
    std::string_view after;
    std::string_view typeLine = getLine(cur, &after);
    cur = after;
    if (typeLine.size() < kDashes.size() || typeLine.substr(typeLine.size() - kDashes.size()) != kDashes)
      continue;
    typeLine.remove_suffix(kDashes.size());

    PEMBlock b;
    b.type = std::string(typeLine);
    // Headers: "Key: value" lines until the first line without a colon.
    bool truncated = false;
    for (;;) {
      if (cur.empty()) {
        truncated = true;
        break;
      }
      std::string_view next;
      std::string_view line = getLine(cur, &next);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) break;
      b.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                             std::string(trim(line.substr(colon + 1))));
      cur = next;
    }
    if (truncated) return std::nullopt;

    size_t endIndex, trailerIndex;
    if (b.headers.empty() && cur.substr(0, kEnd.size()) == kEnd) {
      // Without headers the END line may follow at once.
      endIndex = 0;
      trailerIndex = kEnd.size();
    } else {
      endIndex = cur.find("\n-----END ");
      if (endIndex == std::string_view::npos) continue;
      trailerIndex = endIndex + 1 + kEnd.size();
    }
    std::string_view trailer = cur.substr(trailerIndex);
    const size_t trailerLen = typeLine.size() + kDashes.size();
    if (trailer.size() < trailerLen) continue;
    std::string_view restOfLine = trailer.substr(trailerLen);
    trailer = trailer.substr(0, trailerLen);
    if (trailer.substr(0, typeLine.size()) != typeLine || trailer.substr(typeLine.size()) != kDashes)
      continue;
    std::string_view afterEnd;
    if (!getLine(restOfLine, &afterEnd).empty()) continue;
    if (!decodeBase64(cur.substr(0, endIndex), b.bytes)) {
      WipePEMBlock(b);
      continue;
    }
    *rest = afterEnd;
    return b;
  }
}

std::string EncodePEM(std::string_view type, std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 4 / 3 + bytes.size() / 48 + 2 * type.size() + 40);
  out.append(kBegin).append(type).append(kDashes).push_back('\n');
  size_t col = 0;
  auto put = [&](char c) {
    out += c;
    if (++col == 64) {
      out += '\n';
      col = 0;
    }
  };
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (static_cast<uint8_t>(bytes[i]) << 16) | (static_cast<uint8_t>(bytes[i + 1]) << 8) |
                 static_cast<uint8_t>(bytes[i + 2]);
    put(kAlphabet[v >> 18]);
    put(kAlphabet[(v >> 12) & 63]);
    put(kAlphabet[(v >> 6) & 63]);
    put(kAlphabet[v & 63]);
  }
  if (size_t left = bytes.size() - i; left > 0) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    if (left == 2) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    put(kAlphabet[v >> 18]);
    put(kAlphabet[(v >> 12) & 63]);
    put(left == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    put('=');
  }
  if (col != 0) out += '\n';
  out.append(kEnd).append(type).append(kDashes).push_back('\n');
  return out;
}

void WipePEMBlock(PEMBlock& b) {
  if (!b.bytes.empty()) ::explicit_bzero(b.bytes.data(), b.bytes.size());
  b.bytes.clear();
}

}  // namespace pki
