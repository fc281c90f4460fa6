#include "mcp/http/message.h"

#include <algorithm>

#include "internal/base/hex.h"
#include "internal/base/http_reason.h"
#include "internal/base/text.h"

namespace mcphttp {

namespace {

// Query decoding: "+" is a blank and %XX a byte; a malformed escape spoils
// the pair, which is then skipped.
constexpr base::PercentRules kQuery{.plusIsBlank = true};

}  // namespace

bool HeaderNameEqual(std::string_view a, std::string_view b) { return base::EqualFoldASCII(a, b); }

void HeaderFields::Add(std::string_view name, std::string_view value) {
  // Room for a usual request's fields at once, rather than growing field
  // by field.
  if (spans_.empty()) {
    spans_.reserve(16);
    bytes_.reserve(512);
  }
  Span s{};
  s.name = static_cast<uint32_t>(bytes_.size());
  s.nameLen = static_cast<uint32_t>(name.size());
  bytes_.append(name);
  s.value = static_cast<uint32_t>(bytes_.size());
  s.valueLen = static_cast<uint32_t>(value.size());
  bytes_.append(value);
  spans_.push_back(s);
}

namespace {

// What a connection keeps between requests: enough for a usual request's
// header fields and body, so that each request does not allocate them
// again, and little enough that idle connections hold next to nothing.
constexpr size_t kKeptFieldBytes = 1024;
constexpr size_t kKeptFields = 32;
constexpr size_t kKeptBody = 1024;
constexpr size_t kKeptHeaders = 16;

}  // namespace

void HeaderFields::Clear() {
  if (bytes_.capacity() > kKeptFieldBytes) {
    std::string().swap(bytes_);
  } else {
    bytes_.clear();
  }
  if (spans_.capacity() > kKeptFields) {
    std::vector<Span>().swap(spans_);
  } else {
    spans_.clear();
  }
}

// A handler asks for several fields by name for each request: a field
// whose name is of another length is passed over without comparing.
const HeaderFields::Span* HeaderFields::find(std::string_view name) const {
  for (const Span& s : spans_) {
    if (s.nameLen == name.size() && HeaderNameEqual(view(s.name, s.nameLen), name)) return &s;
  }
  return nullptr;
}

std::string_view HeaderFields::Get(std::string_view name) const {
  const Span* s = find(name);
  return s ? view(s->value, s->valueLen) : std::string_view();
}

bool HeaderFields::Has(std::string_view name) const { return find(name) != nullptr; }

void Request::Reset() {
  HeaderFields fields = std::move(headers);
  std::string room = std::move(body);
  *this = Request{};
  fields.Clear();
  headers = std::move(fields);
  if (room.capacity() <= kKeptBody) {
    room.clear();
    body = std::move(room);
  }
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
    if (!base::PercentDecode(k, key, kQuery) || !base::PercentDecode(v, value, kQuery)) continue;
    if (key == name) return value;
  }
  return {};
}

void Response::Reset() {
  HeaderList list = std::move(headers);
  *this = Response{};
  if (list.capacity() <= kKeptHeaders) {
    list.clear();
    headers = std::move(list);
  }
}

void Response::Set(std::string_view name, std::string value) {
  Del(name);
  Add(name, std::move(value));
}

void Response::Add(std::string_view name, std::string value) {
  // An answer carries a handful of headers: room for them at once.
  if (headers.empty()) headers.reserve(8);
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
