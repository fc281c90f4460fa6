#include "agent/advertise.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cctype>
#include <cstring>
#include <optional>

#include "internal/base/text.h"

namespace agent {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The 16 bytes of an IPv6 address, IPv4 given in its mapped form; nothing
// when text is not an address.
std::optional<in6_addr> parseIP(std::string_view text) {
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

bool isLoopbackIP(const in6_addr& a) {
  if (isMappedV4(a)) return a.s6_addr[12] == 127;
  static constexpr unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(a.s6_addr, kLoopback6, sizeof kLoopback6) == 0;
}

bool isIPv4Any(std::string_view host) {
  auto a = parseIP(host);
  return a && isMappedV4(*a) && a->s6_addr[12] == 0 && a->s6_addr[13] == 0 && a->s6_addr[14] == 0 &&
         a->s6_addr[15] == 0;
}

bool hasHost(const boost::urls::url_view& u) { return u.has_authority() && !u.encoded_host_and_port().empty(); }

// The endpoint as a URL with a host, reading one without a scheme as http.
std::optional<boost::urls::url> parseEndpoint(std::string_view endpoint) {
  if (auto u = boost::urls::parse_uri_reference(endpoint); u && hasHost(*u)) return boost::urls::url(*u);
  std::string withScheme = "http://" + std::string(endpoint);
  if (auto u = boost::urls::parse_uri_reference(withScheme); u && hasHost(*u)) return boost::urls::url(*u);
  return std::nullopt;
}

}  // namespace

base::Result<HostPort> SplitHostPort(std::string_view hostport) {
  auto fail = [&](std::string_view why) { return base::Errorf("address {}: {}", hostport, why); };
  size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  size_t j = 0;
  size_t k = 0;
  if (hostport.front() == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hostport.size()) return fail("missing port in address");
    if (end + 1 != i) {
      return fail(hostport[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    }
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  if (hostport.substr(j).find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  if (hostport.substr(k).find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  return HostPort{std::string(host), std::string(hostport.substr(i + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

bool IsLoopbackName(std::string_view name) {
  std::string s = lower(base::TrimSpace(name));
  if (!s.empty() && s.front() == '[') s.erase(0, 1);
  if (!s.empty() && s.back() == ']') s.pop_back();
  if (s == "localhost" || endsWith(s, ".localhost") || s == "localhost.localdomain") return true;
  auto ip = parseIP(s);
  return ip && isLoopbackIP(*ip);
}

Advertised Advertise(std::string_view listen, std::string_view fqdn, Confidence confidence) {
  bool wildcard = false;
  std::string port;
  if (!listen.empty() && listen.front() == ':') {
    wildcard = true;
    port = std::string(listen.substr(1));
  } else if (auto hp = SplitHostPort(listen)) {
    const std::string& h = hp->host;
    wildcard = h.empty() || h == "::" || h == "[::]" || isIPv4Any(h);
    port = hp->port;
  }
  if (!wildcard) {
    auto hp = SplitHostPort(listen);
    return {std::string(listen), hp && IsLoopbackName(hp->host) ? "loopback" : "listen"};
  }
  if (port.empty()) return {};
  if (confidence > 0 && !IsLoopbackName(fqdn) && fqdn.find('.') != std::string_view::npos) {
    return {JoinHostPort(fqdn, port), confidence == 2 ? "fqdn" : "fqdn-unverified"};
  }
  return {JoinHostPort("127.0.0.1", port), "loopback"};
}

std::string SwapPath(std::string_view endpoint, std::string_view oldPath, std::string_view newPath) {
  auto u = parseEndpoint(endpoint);
  if (!u) return "";
  std::string path = u->path();
  if (path.empty() || path == "/") {
    path = std::string(newPath);
  } else {
    if (!endsWith(path, oldPath)) return "";
    path = path.substr(0, path.size() - oldPath.size()) + std::string(newPath);
    if (path.empty()) return "";
  }
  u->set_path(path);
  u->remove_query();
  u->remove_fragment();
  return std::string(u->buffer());
}

bool EndpointPathEndsIn(std::string_view endpoint, std::string_view suffix) {
  auto u = boost::urls::parse_uri_reference(endpoint);
  return u && hasHost(*u) && endsWith(u->path(), suffix);
}

}  // namespace agent
