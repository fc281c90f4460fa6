#include "mcp/paths.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "internal/base/text.h"

namespace mcp {

namespace {

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : static_cast<char>(c);
  });
  return out;
}

}  // namespace

std::string StreamPathOf(std::string_view legacy) {
  if (endsWith(legacy, "/sse")) {
    std::string_view stem = legacy.substr(0, legacy.size() - 4);
    if (!stem.empty()) return std::string(stem);
  }
  return std::string(kDefaultStreamPath);
}

std::string MessagePathOf(std::string_view legacy) {
  if (endsWith(legacy, "/sse")) return std::string(legacy.substr(0, legacy.size() - 4)) + std::string(kMessageSuffix);
  return std::string(legacy) + std::string(kMessageSuffix);
}

base::Error ValidateMuxPath(std::string_view name, std::string_view value) {
  if (value.empty()) return {};
  std::string q = base::Quote(value);
  if (value.front() != '/') return base::Errorf("mcp: {} {} must begin with /", name, q);
  if (value.find_first_of(" \t") != std::string_view::npos) {
    return base::Errorf("mcp: {} {} must not contain whitespace", name, q);
  }
  if (value.find_first_of("{}") != std::string_view::npos) {
    return base::Errorf("mcp: {} {} must not contain wildcard braces", name, q);
  }
  if (value == "/") return base::Errorf("mcp: {} must not be {}", name, q);
  if (value.back() == '/') {
    return base::Errorf("mcp: {} {} must not end in / (it would match every subpath)", name, q);
  }
  if (base::CleanPath(value) != value) {
    return base::Errorf("mcp: {} {} is not a clean path (e.g. contains // or .)", name, q);
  }
  return {};
}

base::Error ValidatePathSet(std::string_view streamPath, std::string_view path) {
  if (auto err = ValidateMuxPath("streamPath", streamPath)) return err;
  if (auto err = ValidateMuxPath("path", path)) return err;
  std::string message = MessagePathOf(path);
  if (auto err = ValidateMuxPath("path", message)) {
    return base::Errorf("{} (derived from path {})", base::W(err), base::Quote(path));
  }
  if (path == kHealthPath) return base::Errorf("mcp: path {} collides with the health endpoint", base::Quote(path));
  if (streamPath.empty()) return {};
  if (streamPath == message) {
    return base::Errorf("mcp: streamPath {} collides with the legacy message endpoint", base::Quote(streamPath));
  }
  if (streamPath == kHealthPath) {
    return base::Errorf("mcp: streamPath {} collides with the health endpoint", base::Quote(streamPath));
  }
  return {};
}

base::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp) {
  auto fail = [&](std::string_view why) { return base::Errorf("address {}: {}", hp, why); };
  constexpr std::string_view missingPort = "missing port in address";
  constexpr std::string_view tooManyColons = "too many colons in address";
  size_t last = hp.rfind(':');
  if (last == std::string_view::npos) return fail(missingPort);
  std::string_view host;
  size_t j = 0, k = 0;
  if (hp.front() == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hp.size()) return fail(missingPort);
    if (end + 1 != last) return fail(hp[end + 1] == ':' ? tooManyColons : missingPort);
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, last);
    if (host.find(':') != std::string_view::npos) return fail(tooManyColons);
  }
  if (hp.substr(j).find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  if (hp.substr(k).find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  return std::pair{std::string(host), std::string(hp.substr(last + 1))};
}

bool IsLoopbackAddr(std::string_view raw) {
  std::string h = lower(base::TrimSpace(raw));
  if (!h.empty() && h.front() == '[') h.erase(0, 1);
  if (!h.empty() && h.back() == ']') h.pop_back();
  if (h.empty()) return false;
  if (h == "localhost" || h == "localhost.localdomain" || endsWith(h, ".localhost")) return true;
  unsigned char v4[4];
  if (inet_pton(AF_INET, h.c_str(), v4) == 1) {
    if (v4[0] == 0 && v4[1] == 0 && v4[2] == 0 && v4[3] == 0) return false;
    return v4[0] == 127;
  }
  unsigned char v6[16];
  if (inet_pton(AF_INET6, h.c_str(), v6) != 1) return false;
  static const unsigned char zero[16] = {};
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(v6, zero, 16) == 0) return false;
  if (std::memcmp(v6, mapped, 12) == 0) {
    // An IPv4 address written in IPv6 form is judged as the IPv4 address.
    if (v6[12] == 0 && v6[13] == 0 && v6[14] == 0 && v6[15] == 0) return false;
    return v6[12] == 127;
  }
  return std::memcmp(v6, zero, 15) == 0 && v6[15] == 1;
}

base::Error RequireTLSOffLoopback(std::string_view addr, std::string_view certFile, std::string_view keyFile) {
  if (!certFile.empty() && !keyFile.empty()) return {};
  auto hp = SplitHostPort(addr);
  if (!hp) return base::Errorf("mcp: cannot parse listen address {}: {}", base::Quote(addr), base::W(hp.error()));
  if (IsLoopbackAddr(hp->first)) return {};
  if (!certFile.empty() || !keyFile.empty()) {
    return base::Errorf("mcp: listening on {} needs BOTH a certificate and a key; only one was given", addr);
  }
  return base::Errorf(
      "mcp: refusing to listen on {} without TLS.\n"
      "  This address is reachable from the network, and authentication is a bearer\n"
      "  token sent in a header -- without TLS every request puts that credential on\n"
      "  the wire in cleartext, and these agents can act on the host.\n"
      "  Either bind a loopback address (127.0.0.1:PORT), or set the certificate and\n"
      "  key so the listener is HTTPS. There is deliberately no option to do neither.",
      addr);
}

}  // namespace mcp
