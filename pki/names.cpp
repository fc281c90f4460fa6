#include "pki/names.h"

#include <algorithm>

#include "internal/base/text.h"
#include "internal/dns/resolver.h"

namespace pki {

namespace {

bool goodLabel(std::string_view l) {
  if (l.empty() || l.size() > 63 || l.front() == '-' || l.back() == '-') return false;
  return std::all_of(l.begin(), l.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

}  // namespace

bool IsHostName(std::string_view name) {
  if (name.starts_with("*.")) name.remove_prefix(2);
  if (name.empty()) return false;
  for (;;) {
    size_t dot = name.find('.');
    if (!goodLabel(name.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    name.remove_prefix(dot + 1);
  }
}

base::Error CheckIssueName(std::string_view name) {
  if (!dns::CanonicalIP(name).empty()) return {};
  if (name.size() <= 253 && IsHostName(name)) return {};
  return base::Fail(
      "names: {} is neither an address nor a DNS name (lower-case letters, digits, '-' and '.', a leading *. "
      "for a wildcard)",
      base::QuoteN(name, 80));
}

}  // namespace pki
