#include "agent/fqdn.h"

#include <algorithm>
#include <cerrno>

#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/fsutil/named.h"

namespace agent {

namespace {

std::string withoutFinalDot(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return std::string(s);
}

Confidence classify(const HostQueries& host, const std::string& name, dns::Deadline deadline,
                    const std::vector<std::string>& local) {
  // A candidate reached after the budget is spent counts as a lookup that
  // timed out: the name may exist, nothing says it is ours.
  if (std::chrono::steady_clock::now() >= deadline) return 1;
  auto addrs = host.lookupName(name, deadline);
  if (!addrs) return addrs.error().Is(dns::ErrNoSuchHost) ? 0 : 1;
  for (const auto& a : *addrs) {
    std::string canon = dns::CanonicalIP(a);
    if (!canon.empty() && std::find(local.begin(), local.end(), canon) != local.end()) return 2;
  }
  return 1;
}

// resolv.conf, read as every named file is: a thing in its place that is no
// file does not hold the start. A missing or empty one quietly gives no
// search domains; one that cannot be taken gives none either, with a line
// that says why.
constexpr fsutil::FileKind kResolvConf{
    "the resolver's configuration", "resolv.conf lines", 1 << 20, fsutil::Links::kFollow, true,
    "make it a regular file of resolv.conf lines that this agent's user can read; until then the host name "
    "is qualified by no search domain"};

std::vector<std::string> searchDomainsOf(const std::string& path) {
  auto conf = fsutil::ReadNamed(path, kResolvConf);
  if (conf) return SearchDomains(*conf);
  if (conf.error().Errno() != ENOENT) base::Logf("agent: {}", conf.error().Text());
  return {};
}

}  // namespace

std::vector<std::string> SearchDomains(std::string_view resolvConf) {
  std::vector<std::string> domains;
  while (!resolvConf.empty()) {
    size_t nl = resolvConf.find('\n');
    std::string_view line = resolvConf.substr(0, nl);
    resolvConf = nl == std::string_view::npos ? std::string_view() : resolvConf.substr(nl + 1);
    line = line.substr(0, line.find('#'));
    line = line.substr(0, line.find(';'));
    auto fields = base::Fields(line);
    if (fields.empty()) continue;
    if (fields[0] == "domain" && fields.size() >= 2) {
      domains.clear();
      std::string d = withoutFinalDot(fields[1]);
      if (!d.empty()) domains.push_back(std::move(d));
    } else if (fields[0] == "search") {
      domains.clear();
      for (size_t i = 1; i < fields.size(); ++i) {
        std::string d = withoutFinalDot(fields[i]);
        if (!d.empty()) domains.push_back(std::move(d));
      }
    }
  }
  return domains;
}

std::vector<std::string> FQDNCandidates(std::string_view hostname,
                                        const std::vector<std::string>& searchDomains) {
  std::string_view h = base::TrimSpace(hostname);
  if (h.empty()) return {};
  if (h.find('.') != std::string_view::npos) return {withoutFinalDot(h)};
  std::vector<std::string> out;
  for (const auto& d : searchDomains) out.push_back(std::string(h) + "." + d);
  return out;
}

FQDNGuess GuessFQDN(std::string_view hostname, const HostQueries& host) {
  std::vector<std::string> domains;
  // Only a name without a full stop needs the search domains.
  if (base::TrimSpace(hostname).find('.') == std::string_view::npos) {
    domains = searchDomainsOf(host.resolvConfPath);
  }
  auto candidates = FQDNCandidates(hostname, domains);
  if (candidates.empty()) return {std::string(hostname), 0};

  dns::Deadline deadline = std::chrono::steady_clock::now() + kFQDNLookupBudget;
  std::vector<std::string> local;
  if (auto addrs = host.interfaceAddrs()) {
    for (const auto& a : *addrs) local.push_back(dns::CanonicalIP(a));
  }
  FQDNGuess best{candidates.front(), 0};
  for (const auto& c : candidates) {
    Confidence conf = classify(host, c, deadline, local);
    if (conf == 2) return {c, 2};
    if (conf > best.confidence) best = {c, conf};
  }
  return best;
}

}  // namespace agent
