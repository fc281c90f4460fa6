#include "internal/dns/resolver.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include <arpa/inet.h>
#include <boost/asio/io_context.hpp>
#include <netinet/in.h>

#include "internal/base/text.h"
#include "internal/dns/lookup.h"
#include "internal/dns/message.h"
#include "internal/fsutil/bounded.h"

namespace dns {

const base::Error ErrNoSuchHost = base::Error::New("no such host");

namespace {

// Hosts files and resolv.conf are small; a larger one is not what we think it is.
// Both are read without waiting (a named pipe in their place holds no lookup)
// and only as regular files; one that cannot be read is taken as empty.
constexpr size_t kMaxConfigFile = 1 << 20;

// A line without its comment ("#", and ";" as resolv.conf also allows).
std::string_view uncommented(std::string_view line, bool semicolon) {
  line = line.substr(0, line.find('#'));
  if (semicolon) line = line.substr(0, line.find(';'));
  return line;
}

template <class Fn>
void forEachLine(std::string_view text, Fn&& fn) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    fn(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

std::vector<std::string> hostsFileAddrs(const std::string& path, std::string_view name) {
  std::vector<std::string> out;
  if (path.empty()) return out;
  auto text = fsutil::ReadBounded(path, kMaxConfigFile);
  if (!text) return out;
  forEachLine(*text, [&](std::string_view line) {
    auto fields = base::Fields(uncommented(line, false));
    if (fields.size() < 2) return;
    std::string addr = CanonicalIP(fields[0]);
    if (addr.empty()) return;
    for (size_t i = 1; i < fields.size(); ++i) {
      if (dns::SameName(fields[i], name) && std::find(out.begin(), out.end(), addr) == out.end()) {
        out.push_back(addr);
      }
    }
  });
  return out;
}

}  // namespace

std::vector<std::string> HostsFileAddrs(const std::string& path, std::string_view name) {
  return hostsFileAddrs(path, name);
}

std::string CanonicalIP(std::string_view text) {
  std::string s(text);
  unsigned char buf[sizeof(in6_addr)];
  char out[INET6_ADDRSTRLEN];
  if (::inet_pton(AF_INET, s.c_str(), buf) == 1) {
    return ::inet_ntop(AF_INET, buf, out, sizeof out);
  }
  if (::inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(buf, kMapped, sizeof kMapped) == 0)
      return ::inet_ntop(AF_INET, buf + 12, out, sizeof out);
    return ::inet_ntop(AF_INET6, buf, out, sizeof out);
  }
  return "";
}

std::vector<std::string> NameServers(std::string_view resolvConf) {
  std::vector<std::string> out;
  forEachLine(resolvConf, [&](std::string_view line) {
    auto fields = base::Fields(uncommented(line, true));
    if (fields.size() >= 2 && fields[0] == "nameserver") out.emplace_back(fields[1]);
  });
  if (out.empty()) out = {"127.0.0.1", "::1"};
  return out;
}

ResolverConfig FileResolverConfig(const std::string& resolvConf, const std::string& hosts) {
  ResolverConfig cfg;
  auto conf = fsutil::ReadBounded(resolvConf, kMaxConfigFile);
  cfg.servers = NameServers(conf ? std::string_view(*conf) : std::string_view());
  cfg.hostsPath = hosts;
  return cfg;
}

base::Result<std::vector<std::string>> LookupHost(const ResolverConfig& cfg, std::string_view name,
                                                  Deadline deadline) {
  // The steps of a lookup on a loop of the caller's own, run here until
  // the lookup ends.
  boost::asio::io_context loop;
  std::optional<base::Result<std::vector<std::string>>> got;
  auto lookup = LookupAddrs(Loop{loop.get_executor(), deadline}, cfg, std::string(name),
                            [&got](base::Result<std::vector<std::string>> r) { got = std::move(r); });
  loop.run();
  return std::move(*got);
}

}  // namespace dns
