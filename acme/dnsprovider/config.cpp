/*
 * Checks the settings of DNS providers and picks the one responsible for a name. NormalZone is the
 * base of it: Config::Check uses it to refuse bad zones, and Config::Zone to compare a name with
 * the configured ones. Zones are stored as written and normalised at each use, so a caller need
 * not do it first. Set::For builds on Zone to choose among several providers, and Set::Check
 * refuses repeated names, so that a name stands for one provider.
 */
#include "acme/dnsprovider/config.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/base/text.h"

namespace dnsprovider {

namespace {

// The longest DNS name in text form, counted without the final dot.
constexpr size_t kMaxZone = 253;
constexpr size_t kMaxLabel = 63;
// In seconds. The message in Config::Check spells the limit out, so the two change together.
constexpr int kMaxPropagation = 600;
constexpr std::chrono::seconds kCloudflareWait{15};

// Expects text already in lower case: an upper-case letter is refused.
bool labelChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'; }

}  // namespace

// An empty algorithm means the default one. Config::Check relies on nullopt to detect an unknown
// name.
std::optional<std::string_view> TSIGAlgorithmDNSName(std::string_view algorithm) {
  if (algorithm.empty()) algorithm = kDefaultTSIGAlgorithm;
  for (const auto& a : kTSIGAlgorithms) {
    if (a.name == algorithm) return a.dnsName;
  }
  return std::nullopt;
}

// The first character must be a letter or digit, so "a-b" passes and "-a" does not.
bool NameOK(std::string_view n) {
  if (n.empty() || n.size() > 32) return false;
  for (size_t i = 0; i < n.size(); ++i) {
    char c = n[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (i > 0 && (c == '_' || c == '-'));
    if (!ok) return false;
  }
  return true;
}

// Returns the form that zones and names are compared in, or an empty string for what is no DNS
// name: " Example.ORG. " gives "example.org".
std::string NormalZone(std::string_view text) {
  // Only ASCII letters are lowered: a label with anything else is refused
  // below, and no other letter may turn into one that passes.
  std::string z = base::LowerASCII(base::TrimSpace(text));
  if (!z.empty() && z.back() == '.') z.pop_back();
  if (z.empty() || z.size() > kMaxZone) return "";
  std::string_view rest = z;
  // Checks label by label. An empty label is refused, so "a..b" fails, and so does "a..", of which
  // only the last dot was dropped above. When no dot is left, the label is the whole rest and the
  // loop ends after it.
  for (;;) {
    size_t dot = rest.find('.');
    std::string_view label = rest.substr(0, dot);
    if (label.empty() || label.size() > kMaxLabel || !std::all_of(label.begin(), label.end(), labelChar))
      return "";
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return z;
}

// Stops at the first problem. The name is checked first because the later messages print it
// without quoting.
base::Error Config::Check() const {
  if (!NameOK(Name)) {
    return base::Fail("dns provider name {}: use 1 to 32 lower-case letters, digits, _ and -",
                        base::QuoteN(Name, 40));
  }
  if (Zones.empty()) return base::Fail("dns provider {}: name at least one zone it may change", Name);
  for (const auto& z : Zones) {
    if (NormalZone(z).empty())
      return base::Fail("dns provider {}: zone {} is not a DNS name", Name, base::QuoteN(z, 80));
  }
  if (!CredentialFile.starts_with("/"))
    return base::Fail("dns provider {}: credentialFile must be an absolute path", Name);
  // Zero is a valid setting and not the same as none, for which Propagation picks a default.
  if (PropagationSeconds && (*PropagationSeconds < 0 || *PropagationSeconds > kMaxPropagation))
    return base::Fail("dns provider {}: propagationSeconds is 0 to 600", Name);
  if (Type == "rfc2136") {
    if (Server.empty() || TSIGKeyName.empty())
      return base::Fail("dns provider {}: rfc2136 needs server (host:port) and tsigKeyName", Name);
    if (!TSIGAlgorithmDNSName(TSIGAlgorithm)) {
      return base::Fail(
          "dns provider {}: tsigAlgorithm {} is not one of hmac-sha256, hmac-sha384, hmac-sha512", Name,
          base::QuoteN(TSIGAlgorithm, 30));
    }
  } else if (Type == "cloudflare") {
    // Plain http only to a stand-in on this machine's loopback address with
    // a port: the token must never cross a network in the clear.
    if (!APIBase.empty() && !APIBase.starts_with("https://") && !APIBase.starts_with("http://127.0.0.1:"))
      return base::Fail("dns provider {}: apiBase must be https", Name);
  } else {
    return base::Fail("dns provider {}: type {} is not one of {}", Name, base::QuoteN(Type, 20),
                        fmt::join(kTypes, ", "));
  }
  return {};
}

// Returns the longest configured zone that holds name, in normal form, or an empty string. A
// leading "*." is dropped first, since NormalZone would refuse the star; a wildcard is thus judged
// by the name below it.
std::string Config::Zone(std::string_view name) const {
  if (name.starts_with("*.")) name.remove_prefix(2);
  std::string n = NormalZone(name);
  if (n.empty()) return "";
  std::string best;
  for (const auto& zone : Zones) {
    std::string z = NormalZone(zone);
    if (z.empty()) continue;
    // The character before the suffix must be a dot. "badexample.org" ends in "example.org", but
    // at 14 - 11 - 1 = 2 it has a "d", so it is not in that zone.
    bool in = n == z || (n.size() > z.size() && n.ends_with(z) && n[n.size() - z.size() - 1] == '.');
    if (in && z.size() > best.size()) best = std::move(z);
  }
  return best;
}

// A configured value wins, even 0. Without one, cloudflare gets 15 seconds and other types get
// none.
std::chrono::seconds Config::Propagation() const {
  if (PropagationSeconds) return std::chrono::seconds(*PropagationSeconds);
  if (Type == "cloudflare") return kCloudflareWait;
  return std::chrono::seconds(0);
}

base::Error Set::Check() const {
  // Holds views of the names inside this set, which does not change during the loop.
  std::vector<std::string_view> seen;
  for (const auto& c : *this) {
    if (auto err = c.Check()) return err;
    if (std::find(seen.begin(), seen.end(), c.Name) != seen.end())
      return base::Fail("dns provider {} is configured twice", c.Name);
    seen.push_back(c.Name);
  }
  return {};
}

std::vector<std::string> Set::Names() const {
  std::vector<std::string> out;
  for (const auto& c : *this) out.push_back(c.Name);
  // Sorted, so that a message listing the names does not depend on the order of configuration.
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<Config> Set::Get(std::string_view name) const {
  for (const auto& c : *this) {
    if (c.Name == name) return c;
  }
  return std::nullopt;
}

// A provider asked for by name is binding: if it is unknown or has no zone for the name, that is
// an error and no other is tried. Without one, the provider with the longest matching zone wins.
base::Result<Config> Set::For(std::string_view name, std::string_view wanted) const {
  if (!wanted.empty()) {
    auto c = Get(wanted);
    if (!c) {
      auto names = Names();
      return base::Fail("no dns provider is configured as {} (configured: {})", base::QuoteN(wanted, 40),
                          names.empty() ? std::string("none") : fmt::format("{}", fmt::join(names, ", ")));
    }
    if (c->Zone(name).empty()) {
      return base::Fail("dns provider {} may change {}, and {} is in none of them", c->Name,
                          fmt::join(c->Zones, ", "), name);
    }
    return *c;
  }
  const Config* best = nullptr;
  size_t bestLen = 0;
  for (const auto& c : *this) {
    std::string z = c.Zone(name);
    // For a.dev.example.org, a provider with dev.example.org (15 characters) beats one with
    // example.org (11). On equal length the earlier one stays, since only a longer zone replaces
    // it.
    if (!z.empty() && z.size() > bestLen) {
      best = &c;
      bestLen = z.size();
    }
  }
  if (best == nullptr) return base::Fail("no configured dns provider may change a zone {} is in", name);
  return *best;
}

}  // namespace dnsprovider
