/*
 * Works out which address to report for a listening socket, and changes or tests the path of
 * endpoint URLs. Advertise() pairs the address with a label for its source: a specific listen
 * address is kept, while a wildcard one gets a host put in. The endpoint functions share
 * hasHost(), so text without a host is not taken as a URL.
 */
#include "agent/advertise.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>

#include <arpa/inet.h>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <netinet/in.h>

#include "internal/base/text.h"

namespace agent {

namespace {

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool hasHost(const boost::urls::url_view& u) {
  return u.has_authority() && !u.encoded_host_and_port().empty();
}

// The endpoint as a URL with a host, reading one without a scheme as http.
std::optional<boost::urls::url> parseEndpoint(std::string_view endpoint) {
  // "host:4318" can parse as a scheme "host" with no authority, so hasHost() sends it on to the
  // http attempt.
  if (auto u = boost::urls::parse_uri_reference(endpoint); u && hasHost(*u)) return boost::urls::url(*u);
  std::string withScheme = "http://" + std::string(endpoint);
  if (auto u = boost::urls::parse_uri_reference(withScheme); u && hasHost(*u)) return boost::urls::url(*u);
  return std::nullopt;
}

}  // namespace

Advertised Advertise(std::string_view listen, std::string_view fqdn, Confidence confidence) {
  bool wildcard = false;
  std::string port;
  if (!listen.empty() && listen.front() == ':') {
    wildcard = true;
    port = std::string(listen.substr(1));
  } else if (auto hp = netaddr::SplitHostPort(listen)) {
    const std::string& h = hp->host;
    wildcard = h.empty() || h == "::" || h == "[::]" || netaddr::IsIPv4Any(h);
    port = hp->port;
  }
  if (!wildcard) {
    auto hp = netaddr::SplitHostPort(listen);
    return {std::string(listen), hp && IsLoopbackName(hp->host) ? "loopback" : "listen"};
  }
  if (port.empty()) return {};
  if (confidence > 0 && !IsLoopbackName(fqdn) && fqdn.find('.') != std::string_view::npos) {
    return {netaddr::JoinHostPort(fqdn, port), confidence == 2 ? "fqdn" : "fqdn-unverified"};
  }
  return {netaddr::JoinHostPort("127.0.0.1", port), "loopback"};
}

std::string SwapPath(std::string_view endpoint, std::string_view oldPath, std::string_view newPath) {
  auto u = parseEndpoint(endpoint);
  if (!u) return "";
  std::string path = u->path();
  if (path.empty() || path == "/") {
    path = std::string(newPath);
  } else {
    if (!endsWith(path, oldPath)) return "";
    // Only the ending changes: "/a/v1" with "/v1" swapped for "/v2" gives "/a/v2".
    path = path.substr(0, path.size() - oldPath.size()) + std::string(newPath);
    if (path.empty()) return "";
  }
  u->set_path(path);
  u->remove_query();
  u->remove_fragment();
  return std::string(u->buffer());
}

// Unlike SwapPath(), this does not retry with http, so "host:80/x" gives false.
bool EndpointPathEndsIn(std::string_view endpoint, std::string_view suffix) {
  auto u = boost::urls::parse_uri_reference(endpoint);
  return u && hasHost(*u) && endsWith(u->path(), suffix);
}

}  // namespace agent
