#include "host/truststore/pem.h"

#include <cstdint>

#include "internal/base/base64.h"

namespace truststore {

namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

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
    // The contents are base64, which holds no dash: only a block whose
    // first dash starts its END line can be read. Looking no further than
    // that dash keeps the walk linear over a text of BEGIN lines.
    const size_t dash = s.find('-', pos);
    if (dash == std::string_view::npos || s[dash - 1] != '\n' || s.substr(dash, kEnd.size()) != kEnd)
      return std::nullopt;
    endAt = dash;
  }
  Line endLine = lineAt(s, endAt);
  std::string want = std::string(kEnd).append(type).append(kDashes);
  if (endLine.text != want) return std::nullopt;

  auto bytes = base::DecodeBase64(s.substr(pos, endAt - pos), base::kBase64Text);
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
  std::string b64 = base::EncodeBase64(bytes);
  std::string out;
  out.reserve(b64.size() + b64.size() / 64 + 2 * type.size() + 40);
  out.append("-----BEGIN ").append(type).append("-----\n");
  for (size_t i = 0; i < b64.size(); i += 64) out.append(b64, i, 64).append("\n");
  out.append("-----END ").append(type).append("-----\n");
  return out;
}

}  // namespace truststore
