#include "acme/server/http.h"

namespace acmeserver {

namespace {

bool nameEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view first(const HeaderList& h, std::string_view name) {
  for (const auto& [k, v] : h) {
    if (nameEqual(k, name)) return v;
  }
  return {};
}

}  // namespace

std::string_view HTTPRequest::Header(std::string_view name) const { return first(headers, name); }

std::string_view HTTPResponse::Get(std::string_view name) const { return first(headers, name); }

void HTTPResponse::Set(std::string_view name, std::string value) {
  std::erase_if(headers, [&](const auto& kv) { return nameEqual(kv.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

}  // namespace acmeserver
