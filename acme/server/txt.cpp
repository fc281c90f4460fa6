// The dns-01 lookup: the TXT records of one name, asked of the name servers
// the system's resolv.conf names (lookup.h), each lookup on its own.
#include "acme/server/txt.h"

#include <memory>
#include <optional>

#include "acme/server/lookup.h"
#include "acme/server/server.h"
#include "internal/dns/message.h"
#include "internal/dns/resolver.h"
#include "internal/fsutil/files.h"

namespace acmeserver {

namespace {

constexpr const char* kResolvConf = "/etc/resolv.conf";

// The strings of one TXT record joined, as one value; nullopt when the
// record data is malformed.
std::optional<std::string> txtValue(std::string_view data) {
  std::string out;
  while (!data.empty()) {
    size_t n = static_cast<unsigned char>(data[0]);
    if (n + 1 > data.size()) return std::nullopt;
    out.append(data.substr(1, n));
    data.remove_prefix(n + 1);
  }
  return out;
}

}  // namespace

void LookupTXTVia(const Task& t, std::vector<std::string> servers, std::string name, TXTFound done) {
  auto found = std::make_shared<std::vector<std::string>>();
  auto judge = [found, name](const std::string& server, const std::vector<dns::Message>& replies) {
    const dns::Message& m = replies.front();
    if (m.rcode == dns::kRcodeNXDomain) {
      return NameQuery::Verdict{true, base::Fail("lookup {} on {}: no such host", name, server)};
    }
    if (m.rcode != dns::kRcodeNoError) {
      return NameQuery::Verdict{
          false, base::Fail("lookup {} on {}: the server answered with code {}", name, server, m.rcode)};
    }
    for (const dns::Record& r : m.answers) {
      if (r.type != dns::kTypeTXT) continue;
      if (auto v = txtValue(r.data)) found->push_back(std::move(*v));
    }
    return NameQuery::Verdict{true, {}};
  };
  auto q = std::make_shared<NameQuery>(t.ex, t.deadline, std::move(servers), std::move(name),
                                       std::vector<uint16_t>{dns::kTypeTXT}, std::move(judge),
                                       [found, done = std::move(done)](base::Error err) {
                                         if (err) return done(std::move(err));
                                         done(std::move(*found));
                                       });
  q->Start();
}

void DefaultLookupTXT(const Task& t, std::string name, TXTFound done) {
  auto conf = fsutil::ReadFileLimited(kResolvConf, 1 << 20);
  LookupTXTVia(t, dns::NameServers(conf ? *conf : std::string()), std::move(name), std::move(done));
}

}  // namespace acmeserver
