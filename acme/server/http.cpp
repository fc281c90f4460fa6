/*
 * Looks headers up and replaces them in a list that keeps order and repeats, matching names
 * without regard to ASCII case.
 */
#include "acme/server/http.h"

#include "internal/base/text.h"

namespace acmeserver {

namespace {

std::string_view first(const HeaderList& h, std::string_view name) {
  for (const auto& [k, v] : h) {
    // The view points into the list's own string, so it lasts only while that entry stays
    // unchanged.
    if (base::EqualFoldASCII(k, name)) return v;
  }
  return {};
}

}  // namespace

std::string_view HTTPRequest::Header(std::string_view name) const { return first(headers, name); }

std::string_view HTTPResponse::Get(std::string_view name) const { return first(headers, name); }

void HTTPResponse::Set(std::string_view name, std::string value) {
  std::erase_if(headers, [&](const auto& kv) { return base::EqualFoldASCII(kv.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

}  // namespace acmeserver
