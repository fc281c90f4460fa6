#include "mcp/http/wire.h"

#include <cstdio>

#include "internal/base/hex.h"
#include "internal/base/text.h"

namespace mcphttp::detail {

bool SplitTarget(std::string_view target, std::string& path, std::string& rawQuery) {
  if (target.substr(0, 7) == "http://" || target.substr(0, 8) == "https://") {
    size_t authority = target.find("//") + 2;
    size_t slash = target.find_first_of("/?", authority);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    if (target.front() == '?') return false;
  }
  if (target.empty() || target.front() != '/') return false;
  size_t q = target.find('?');
  rawQuery = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
  // An escaped slash stays escaped: it is part of a segment, never a
  // separator.
  return base::PercentDecode(target.substr(0, q), path, {.keepEscaped = "/"});
}

std::string SerializeHead(const Response& w, int version, bool close, bool stream, bool keepAliveHeader) {
  std::string out;
  out.reserve(256);
  out += version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  out += std::to_string(w.status);
  out += ' ';
  out += StatusText(w.status);
  out += "\r\n";
  for (const auto& [k, v] : w.headers) {
    // An answer the connection closes after says so, whatever the handler
    // set: a client that kept the connection would send its next request
    // into the close.
    if (close && HeaderNameEqual(k, "Connection")) continue;
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  bool bodyAllowed = w.status >= 200 && w.status != 204 && w.status != 304;
  if (stream) {
    if (version >= 11) out += "Transfer-Encoding: chunked\r\n";
  } else if (bodyAllowed) {
    out += "Content-Length: ";
    out += std::to_string(w.BodySize());
    out += "\r\n";
  }
  if (close) out += "Connection: close\r\n";
  if (keepAliveHeader) out += "Connection: keep-alive\r\n";
  out += "\r\n";
  return out;
}

int TransferCodingRefusal(const HeaderFields& headers, bool parserChunked) {
  bool any = false;
  for (size_t i = 0; i < headers.size(); ++i) {
    if (!HeaderNameEqual(headers.Name(i), "Transfer-Encoding")) continue;
    std::string_view list = headers.Value(i);
    while (!list.empty()) {
      size_t comma = list.find(',');
      std::string_view coding = list.substr(0, comma);
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      coding = base::TrimSpace(coding.substr(0, coding.find(';')));
      if (coding.empty()) continue;
      if (!HeaderNameEqual(coding, "chunked")) return 501;
      any = true;
    }
  }
  // Only chunked, yet the parser found no body framing: chunked was given
  // more than once, or not last.
  return any && !parserChunked ? 400 : 0;
}

std::string Chunk(std::string_view text) {
  char size[20];
  int n = std::snprintf(size, sizeof size, "%zx\r\n", text.size());
  std::string out;
  out.reserve(static_cast<size_t>(n) + text.size() + 2);
  out.append(size, static_cast<size_t>(n));
  out += text;
  out += "\r\n";
  return out;
}

}  // namespace mcphttp::detail
