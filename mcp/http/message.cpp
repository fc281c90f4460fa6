#include "mcp/http/message.h"

#include <algorithm>

#include "internal/base/http_reason.h"

namespace mcphttp {

namespace {

char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query decoding: "+" is a blank and %XX a byte; a malformed escape spoils
// the pair, which is then skipped.
bool queryUnescape(std::string_view s, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      if (i + 2 >= s.size() || unhex(s[i + 1]) < 0 || unhex(s[i + 2]) < 0) return false;
      out += static_cast<char>(unhex(s[i + 1]) * 16 + unhex(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return true;
}

}  // namespace

bool HeaderNameEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  }
  return true;
}

void HeaderFields::Add(std::string_view name, std::string_view value) {
  Span s{};
  s.name = static_cast<uint32_t>(bytes_.size());
  s.nameLen = static_cast<uint32_t>(name.size());
  bytes_.append(name);
  s.value = static_cast<uint32_t>(bytes_.size());
  s.valueLen = static_cast<uint32_t>(value.size());
  bytes_.append(value);
  spans_.push_back(s);
}

std::string_view HeaderFields::Get(std::string_view name) const {
  for (size_t i = 0; i < spans_.size(); ++i) {
    if (HeaderNameEqual(Name(i), name)) return Value(i);
  }
  return {};
}

bool HeaderFields::Has(std::string_view name) const {
  for (size_t i = 0; i < spans_.size(); ++i) {
    if (HeaderNameEqual(Name(i), name)) return true;
  }
  return false;
}

std::string_view Request::Header(std::string_view name) const { return headers.Get(name); }

bool Request::HasHeader(std::string_view name) const { return headers.Has(name); }

std::string Request::Query(std::string_view name) const {
  std::string_view q = rawQuery;
  std::string key, value;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos || pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (!queryUnescape(k, key) || !queryUnescape(v, value)) continue;
    if (key == name) return value;
  }
  return {};
}

void Response::Set(std::string_view name, std::string value) {
  Del(name);
  headers.emplace_back(std::string(name), std::move(value));
}

void Response::Add(std::string_view name, std::string value) {
  headers.emplace_back(std::string(name), std::move(value));
}

void Response::Del(std::string_view name) {
  std::erase_if(headers, [&](const auto& kv) { return HeaderNameEqual(kv.first, name); });
}

std::string_view Response::Get(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (HeaderNameEqual(k, name)) return v;
  }
  return {};
}

std::string Response::WholeBody() const {
  std::string out;
  out.reserve(BodySize());
  out += body;
  if (kept) out += *kept;
  out += after;
  return out;
}

void TextError(Response& w, int status, std::string_view text) {
  w.Set("Content-Type", "text/plain; charset=utf-8");
  w.Set("X-Content-Type-Options", "nosniff");
  w.Del("Content-Length");
  w.status = status;
  w.body.assign(text);
  w.body += '\n';
}

std::string_view StatusText(int status) {
  std::string_view phrase = base::HTTPReason(status);
  return phrase.empty() ? "Status" : phrase;
}

}  // namespace mcphttp
