/*
 * Splits and joins host-and-port text, reads port numbers and classifies hosts as loopback or IPv4
 * unspecified. The two host checks share parseIP, which turns either address family into 16 bytes,
 * so an IPv4 address and its mapped IPv6 form take the same path. Nothing here resolves names.
 */
#include "internal/netaddr/netaddr.h"

#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "internal/base/text.h"

namespace netaddr {

namespace {

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The 16 bytes of an IPv6 address, IPv4 given in its mapped form; nothing
// when text is not an address.
std::optional<in6_addr> parseIP(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string s(text);
  in6_addr a{};
  in_addr v4{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    a.s6_addr[10] = 0xff;
    a.s6_addr[11] = 0xff;
    std::memcpy(&a.s6_addr[12], &v4, 4);
    return a;
  }
  if (::inet_pton(AF_INET6, s.c_str(), &a) == 1) return a;
  return std::nullopt;
}

bool isMappedV4(const in6_addr& a) {
  static constexpr unsigned char kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(a.s6_addr, kPrefix, sizeof kPrefix) == 0;
}

}  // namespace

base::Result<HostPort> SplitHostPort(std::string_view hostport) {
  auto fail = [&](std::string_view why) { return base::Fail("address {}: {}", hostport, why); };
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  size_t last = hostport.rfind(':');
  if (last == std::string_view::npos) return fail(kMissingPort);
  std::string_view host;
  size_t j = 0;
  size_t k = 0;
  // A colon was found above, so the text is not empty and front() is valid.
  if (hostport.front() == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hostport.size()) return fail(kMissingPort);
    // The last colon must directly follow the bracket. In "[::1]x:80" end is 4 and last is 6, and
    // the 'x' between gives a missing port; "[::1]:80:90" gives too many colons.
    if (end + 1 != last) return fail(hostport[end + 1] == ':' ? kTooManyColons : kMissingPort);
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, last);
    if (host.find(':') != std::string_view::npos) return fail(kTooManyColons);
  }
  // For a bracketed host, j and k step past the brackets already matched; otherwise both are 0 and
  // the whole text is searched, which refuses "a]:80".
  if (hostport.substr(j).find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  if (hostport.substr(k).find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  return HostPort{std::string(host), std::string(hostport.substr(last + 1))};
}

const base::Error ErrNotNumeric = base::Error::New("not a number");

base::Result<uint16_t> ParsePort(std::string_view text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return ErrNotNumeric;
  uint32_t n = 0;
  // Five digits reach 99999 at most, so n cannot overflow. Longer text is refused by its length
  // alone, even "000080".
  if (text.size() <= 5) {
    for (char c : text) n = n * 10 + static_cast<uint32_t>(c - '0');
  }
  if (text.size() > 5 || n > 65535) return base::Fail("port {} is past 65535", base::Quote(text));
  return static_cast<uint16_t>(n);
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

bool IsLoopbackHost(std::string_view raw) {
  std::string h = base::LowerASCII(base::TrimSpace(raw));
  if (!h.empty() && h.front() == '[') h.erase(0, 1);
  if (!h.empty() && h.back() == ']') h.pop_back();
  // The leading dot in the suffix keeps "mylocalhost" out.
  if (h == "localhost" || h == "localhost.localdomain" || endsWith(h, ".localhost")) return true;
  auto a = parseIP(h);
  if (!a) return false;
  if (isMappedV4(*a)) return a->s6_addr[12] == 127;
  static constexpr unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(a->s6_addr, kLoopback6, sizeof kLoopback6) == 0;
}

bool IsIPv4Any(std::string_view host) {
  auto a = parseIP(host);
  // "::" fails the mapped test, as its bytes 10 and 11 are zero.
  return a && isMappedV4(*a) && a->s6_addr[12] == 0 && a->s6_addr[13] == 0 && a->s6_addr[14] == 0 &&
         a->s6_addr[15] == 0;
}

}  // namespace netaddr
