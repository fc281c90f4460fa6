#include "mcp/http/admission.h"

#include "auth/auth.h"
#include "internal/base/hex.h"
#include "internal/base/text.h"
#include "internal/netaddr/netaddr.h"

namespace mcphttp {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Nothing, ":" alone, or ":" and a port read as every port is
// (netaddr::ParsePort): no URL holds a port past 65535.
bool validOptionalPort(std::string_view p) {
  if (p.empty() || p == ":") return true;
  return p.front() == ':' && netaddr::ParsePort(p.substr(1)).ok();
}

// The characters a host may hold as themselves; anything else ASCII makes
// the URL unreadable.
bool hostChar(char c) {
  if (isAlpha(c) || isDigit(c)) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '[':
    case ']':
    case '<':
    case '>':
    case '"':
      return true;
    default:
      return static_cast<unsigned char>(c) >= 0x80;
  }
}

// What a host may hold once its escapes are decoded: only "%25" and
// escapes of non-ASCII bytes may appear there, and of the rest only the
// characters hostChar allows.
bool hostByte(char c, bool escaped) {
  if (escaped) return static_cast<unsigned char>(c) >= 0x80 || c == '%';
  return hostChar(c);
}

}  // namespace

bool OriginHost(std::string_view raw, std::string& host) {
  host.clear();
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  std::string_view rest = raw.substr(0, raw.find('#'));
  if (rest == "*") return true;
  // A scheme: a letter, then letters, digits, "+", "-" or ".", up to ":".
  bool hasScheme = false;
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (isAlpha(c)) continue;
    if ((isDigit(c) || c == '+' || c == '-' || c == '.') && i > 0) continue;
    if (c == ':') {
      if (i == 0) return false;  // missing protocol scheme
      hasScheme = true;
      rest = rest.substr(i + 1);
    }
    break;
  }
  rest = rest.substr(0, rest.find('?'));
  if (rest.empty() || rest.front() != '/') {
    // An opaque URL or a relative path: no host. A relative first segment
    // holding a colon does not parse.
    if (!hasScheme && rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) return false;
    return true;
  }
  if (rest.substr(0, 2) != "//" || (!hasScheme && rest.substr(0, 3) == "///")) return true;
  std::string_view authority = rest.substr(2);
  authority = authority.substr(0, authority.find('/'));
  size_t at = authority.rfind('@');
  std::string_view hostport = at == std::string_view::npos ? authority : authority.substr(at + 1);
  std::string_view hostPart = hostport;
  if (!hostport.empty() && hostport.front() == '[') {
    size_t close = hostport.rfind(']');
    if (close == std::string_view::npos) return false;
    if (!validOptionalPort(hostport.substr(close + 1))) return false;
    hostPart = hostport.substr(1, close - 1);
    size_t zone = hostPart.find("%25");
    if (zone != std::string_view::npos) hostPart = hostPart.substr(0, zone);
  } else if (size_t colon = hostport.rfind(':'); colon != std::string_view::npos) {
    if (!validOptionalPort(hostport.substr(colon))) return false;
    hostPart = hostport.substr(0, colon);
  }
  std::string decoded;
  if (!base::PercentDecode(hostPart, decoded, {.accept = hostByte})) return false;
  host = base::LowerASCII(decoded);
  return true;
}

bool OriginOK(std::string_view origin, const std::vector<std::string>& allowed) {
  if (origin.empty()) return true;
  for (const auto& a : allowed) {
    if (a == "*" || base::EqualFoldASCII(a, origin)) return true;
  }
  std::string host;
  if (!OriginHost(origin, host)) return false;
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

std::string_view BearerFromAuthorization(std::string_view header) { return auth::BearerToken(header); }

}  // namespace mcphttp
