/*
 * Builds the list of names a machine's service certificates must carry and checks certificates
 * against it. Names gathers candidates from a Config in a fixed order, and missing reports the
 * first wanted name a certificate lacks; both rely on normal so that letter case and a trailing
 * dot do not count as differences. MachineAddresses and Hostname read the host itself and give an
 * empty result on failure instead of an error. The remaining helpers fill in Config defaults and
 * tie service names to their store entries.
 */
#include <algorithm>
#include <cstring>
#include <ifaddrs.h>
#include <set>
#include <unistd.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include "internal/base/text.h"
#include "pki/installca/installca.h"

namespace installca {

namespace {

// The length is spelled out because the literal starts with zero bytes; a view made from the bare
// literal would end at the first one.
constexpr std::string_view kMappedPrefix("\0\0\0\0\0\0\0\0\0\0\xff\xff", 12);

// Trimmed, lower-cased, one trailing dot dropped.
std::string normal(std::string_view s) {
  std::string out = base::LowerASCII(base::TrimSpace(s));
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

// The canonical text of an address, or nullopt when text is none.
std::optional<std::string> ipText(const std::string& text) {
  pki::SplitNames split = pki::splitNames({text});
  if (split.IPs.empty()) return std::nullopt;
  return pki::IPText(split.IPs[0]);
}

// Whether an address (4 bytes, or 16 that are no IPv4-mapped address) can
// name this machine to others.
bool usable(std::string_view b) {
  // Plain char may be signed, so a byte such as 0xfe has to become unsigned before it is compared
  // with 224 or 0xff.
  auto u = [&](size_t i) { return static_cast<uint8_t>(b[i]); };
  if (b.size() == 4) {
    if (u(0) == 127) return false;                 // loopback
    if (u(0) == 169 && u(1) == 254) return false;  // link-local
    if (u(0) >= 224 && u(0) <= 239) return false;  // multicast
    return !(u(0) == 0 && u(1) == 0 && u(2) == 0 && u(3) == 0);
  }
  if (b.size() != 16) return false;
  if (b == std::string_view("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 16)) return false;  // unspecified
  if (b == std::string_view("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\1", 16)) return false;  // loopback
  if (u(0) == 0xff) return false;                                                   // multicast
  // The mask keeps the top two bits of the second byte, so fe80 through febf match: 0x9a & 0xc0 is
  // 0x80.
  return !(u(0) == 0xfe && (u(1) & 0xc0) == 0x80);                                  // link-local
}

}  // namespace

const std::vector<std::string>& DefaultServices() {
  static const std::vector<std::string> services = {"web", "agents"};
  return services;
}

std::string EntryName(std::string_view service) { return "quorvane-" + std::string(service); }

std::optional<revocation::Lists> Config::Lists() const {
  if (RevocationDir.empty() || PublicDir.empty()) return std::nullopt;
  return revocation::Lists{RevocationDir, PublicDir};
}

std::vector<std::string> Report::Changed() const {
  std::vector<std::string> out;
  for (const auto& s : Services) {
    if (s.Action != "kept") out.push_back(s.Entry);
  }
  return out;
}

bool isService(const Config& c, std::string_view entry) {
  for (const auto& s : c.Services) {
    if (EntryName(s) == entry) return true;
  }
  return false;
}

Config defaults(Config c) {
  // Fixing the time once here lets later decisions of a run compare against the same instant.
  if (c.Now.IsZero()) c.Now = base::Time::Now();
  if (c.Services.empty()) c.Services = DefaultServices();
  return c;
}

std::vector<std::string> Names(const Config& c) {
  std::vector<std::string> candidates = {c.FQDN, c.Hostname};
  // A dot in first place would leave an empty short form, so ".box7" adds none, while
  // "BOX7.INTERNAL." adds "BOX7".
  if (size_t dot = c.Hostname.find('.'); dot != std::string::npos && dot != 0)
    candidates.push_back(c.Hostname.substr(0, dot));
  candidates.insert(candidates.end(), {"localhost", "127.0.0.1", "::1"});
  std::vector<std::string> addresses = c.Addresses;
  // Sorted as text, so the order in which the system lists its interfaces does not change the
  // result.
  std::sort(addresses.begin(), addresses.end());
  candidates.insert(candidates.end(), addresses.begin(), addresses.end());

  std::vector<std::string> out;
  std::set<std::string> taken;
  for (const auto& cand : candidates) {
    std::string n = normal(cand);
    // A failed insert marks a repeat: the first place of a name is the one kept.
    if (n.empty() || !taken.insert(n).second) continue;
    out.push_back(std::move(n));
  }
  return out;
}

std::string missing(const pki::Cert& c, const std::vector<std::string>& names) {
  std::set<std::string> has;
  // NamesOf gives addresses in canonical text already.
  for (const auto& n : pki::NamesOf(c)) has.insert(normal(n));
  for (const auto& want : names) {
    // Wanted names that are no address are looked up exactly as given, so callers pass them in the
    // form Names produces. An address is rewritten first: "2001:0db8:0::0001" is looked up as
    // "2001:db8::1".
    std::string looked = ipText(want).value_or(want);
    if (has.count(looked) == 0) return looked;
  }
  return "";
}

std::vector<std::string> MachineAddresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_netmask == nullptr) continue;
    std::string_view bytes;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      bytes = std::string_view(reinterpret_cast<const char*>(&sin->sin_addr), 4);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      bytes = std::string_view(reinterpret_cast<const char*>(&sin6->sin6_addr), 16);
      // Cut to its last four bytes, a mapped address meets the IPv4 rules in usable; at 16 bytes a
      // mapped loopback would pass them.
      if (bytes.starts_with(kMappedPrefix)) bytes.remove_prefix(12);
    } else {
      continue;
    }
    // The view points into the interface list, so the text must be made before the list is freed.
    if (usable(bytes)) out.push_back(pki::IPText(bytes));
  }
  ::freeifaddrs(list);
  return out;
}

std::string Hostname() {
  char buf[256] = {};
  // One byte is held back so the zeroed buffer stays terminated even when the name is cut short.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return std::string(buf, ::strnlen(buf, sizeof buf));
}

}  // namespace installca
