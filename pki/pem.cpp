#include "pki/pem.h"

#include <string.h>

#include "internal/base/base64.h"

namespace pki {

namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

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
      // The contents are base64, which holds no dash: only a block whose
      // first dash starts its END line can be read. Looking no further than
      // that dash keeps the walk linear; searching on to the END line of
      // every candidate made a text of BEGIN lines cost its length squared.
      const size_t dash = cur.find('-');
      if (dash == std::string_view::npos) return std::nullopt;  // no END line, no BEGIN line after
      if (dash == 0 || cur[dash - 1] != '\n' || cur.substr(dash, kEnd.size()) != kEnd) continue;
      endIndex = dash - 1;
      trailerIndex = dash + kEnd.size();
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
    auto bytes = base::DecodeBase64(cur.substr(0, endIndex), base::kBase64Text);
    if (!bytes) continue;
    b.bytes = std::move(*bytes);
    *rest = afterEnd;
    return b;
  }
}

std::string EncodePEM(std::string_view type, std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 4 / 3 + bytes.size() / 48 + 2 * type.size() + 40);
  out.append(kBegin).append(type).append(kDashes).push_back('\n');
  // The text may be a private key: the one copy of it in base64 is wiped.
  std::string b64 = base::EncodeBase64(bytes);
  for (size_t i = 0; i < b64.size(); i += 64) out.append(b64, i, 64).push_back('\n');
  if (!b64.empty()) ::explicit_bzero(b64.data(), b64.size());
  out.append(kEnd).append(type).append(kDashes).push_back('\n');
  return out;
}

void WipePEMBlock(PEMBlock& b) {
  if (!b.bytes.empty()) ::explicit_bzero(b.bytes.data(), b.bytes.size());
  b.bytes.clear();
}

}  // namespace pki
