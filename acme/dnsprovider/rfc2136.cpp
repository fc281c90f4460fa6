#include "acme/dnsprovider/rfc2136.h"

#include <chrono>
#include <random>
#include <regex>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/evp.h>

#include "acme/dnsprovider/credential.h"
#include "internal/base/text.h"
#include "internal/dns/message.h"
#include "internal/dns/resolver.h"
#include "internal/dns/tsig.h"
#include "internal/dns/update.h"
#include "internal/netaddr/netaddr.h"

namespace dnsprovider {

namespace {

constexpr uint32_t kTTL = 60;
constexpr uint16_t kFudge = 300;
constexpr std::chrono::seconds kExchangeLimit{15};

constexpr std::string_view kKeyHint =
    "; the server did not accept the TSIG key: check tsigKeyName, tsigAlgorithm and the credential file, and "
    "that the server allows this key to update the zone";
constexpr std::string_view kZoneHint =
    "; the server is not authoritative for that zone: check zones and server";

bool base64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Standard base64 with its "=" fill, and nothing else: no blank, no line
// end, no fill in the middle.
bool strictBase64(std::string_view s) {
  if (s.empty() || s.size() % 4 != 0) return false;
  size_t fill = 0;
  while (fill < 2 && fill < s.size() && s[s.size() - 1 - fill] == '=') ++fill;
  for (size_t i = 0; i < s.size() - fill; ++i) {
    if (!base64Char(s[i])) return false;
  }
  return true;
}

// The key bytes of a secret strictBase64 accepted.
base::Secret decodeBase64(std::string_view s) {
  std::string out(s.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  size_t fill = s.ends_with("==") ? 2 : s.ends_with("=") ? 1 : 0;
  size_t len = n < 0 ? 0 : static_cast<size_t>(n) - fill;
  base::Secret key(std::string_view(out.data(), len));
  ::explicit_bzero(out.data(), out.size());
  return key;
}

uint16_t newID() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return static_cast<uint16_t>(std::uniform_int_distribution<unsigned>(0, 0xffff)(gen));
}

uint64_t unixNow() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

class rfc2136 final : public Provider {
 public:
  rfc2136(Config c, std::string keyName, std::string algorithm, base::Secret secret)
      : cfg_(std::move(c)),
        keyName_(std::move(keyName)),
        algorithm_(std::move(algorithm)),
        secret_(std::move(secret)) {}

  base::Error CleanUp(const deadline::Context& ctx, const std::string& name,
                      const std::string& value) override {
    return update(ctx, name, value, false);
  }
  base::Error Present(const deadline::Context& ctx, const std::string& name,
                      const std::string& value) override {
    return update(ctx, name, value, true);
  }

 private:
  base::Error update(const deadline::Context& ctx, const std::string& name, const std::string& value,
                     bool insert) const;

  Config cfg_;
  std::string keyName_;
  std::string algorithm_;
  base::Secret secret_;  // base64, as the credential file holds it
};

base::Error rfc2136::update(const deadline::Context& ctx, const std::string& name, const std::string& value,
                            bool insert) const {
  std::string zone = cfg_.Zone(name);
  if (zone.empty()) return base::Fail("rfc2136: {} is in none of {}", name, fmt::join(cfg_.Zones, ", "));
  // The library's words, with the secret taken out; an ended context keeps
  // its identity, so the caller can tell a cancelled order.
  auto fail = [&](const base::Error& why) {
    std::string text =
        fmt::format("rfc2136: update of {} at {}: {}", zone, cfg_.Server, redact(why.Text(), secret_.view()));
    std::vector<base::Error> causes;
    for (const auto* e : {&deadline::ErrExpired, &deadline::ErrCancelled}) {
      if (why.Is(*e)) causes.push_back(*e);
    }
    return base::Error::Wrap(std::move(text), std::move(causes));
  };

  std::string owner = name;
  if (owner.empty() || owner.back() != '.') owner += '.';
  dns::Message m = dns::NewUpdate(newID(), zone + ".");
  // Deleting one value from a set is that record in class NONE, TTL 0.
  auto rec = insert ? dns::TXTRecord(owner, dns::kClassIN, kTTL, value)
                    : dns::TXTRecord(owner, dns::kClassNONE, 0, value);
  if (!rec) return fail(rec.error());
  m.authorities.push_back(std::move(*rec));

  dns::TSIGKey key{keyName_, algorithm_, decodeBase64(secret_.view())};
  auto sent = dns::SignTSIG(m, key, unixNow(), kFudge);
  if (!sent) return fail(sent.error());
  auto limited = deadline::Context::WithTimeout(ctx, kExchangeLimit);
  auto answer = dns::ExchangeTCP(dns::FileResolverConfig(), cfg_.Server, sent->wire, limited);
  if (!answer) return fail(answer.error());
  auto reply = dns::Decode(*answer);
  if (!reply) return fail(reply.error());
  if (!reply->response || reply->id != m.id || reply->opcode != dns::kOpcodeUpdate)
    return fail(base::Error::New("dns: the answer does not answer the update"));

  // The response code is judged first: a server that did not know the key
  // cannot sign its refusal, so a missing or failing TSIG there only
  // chooses the hint.
  base::Error tsig = dns::VerifyTSIG(*answer, *reply, key, sent->mac, unixNow());
  if (reply->rcode != dns::kRcodeNoError) {
    return base::Fail("rfc2136: update of {} at {} refused: {}", zone, cfg_.Server,
                        refusalText(reply->rcode, !tsig));
  }
  if (tsig) return fail(tsig);
  return {};
}

}  // namespace

std::string refusalText(uint16_t rcode, bool tsigVerified) {
  std::string out = dns::RcodeName(rcode);
  switch (rcode) {
    case dns::kRcodeRefused:
      out += kKeyHint;
      break;
    case dns::kRcodeNotAuth:
      // A server that took the key but does not serve the zone says
      // NOTAUTH too, and signs it.
      out += tsigVerified ? kZoneHint : kKeyHint;
      break;
    case dns::kRcodeNotZone:
      out += kZoneHint;
      break;
    default:
      break;
  }
  return out;
}

base::Result<std::shared_ptr<Provider>> newRFC2136(std::string_view text, const Config& c) {
  static const std::regex keyFile{std::string(kKeyFilePattern)};
  std::string_view secret = text;
  std::match_results<std::string_view::const_iterator> found;
  if (std::regex_search(text.begin(), text.end(), found, keyFile)) {
    secret = std::string_view(&*found[1].first, static_cast<size_t>(found[1].length()));
  }
  if (!strictBase64(secret)) {
    return base::Fail("{}: {} holds neither a base64 TSIG secret nor a BIND key file",
                        base::Cause(ErrCredential), c.CredentialFile);
  }
  auto hp = netaddr::SplitHostPort(c.Server);
  if (!hp || hp->host.empty()) {
    return base::Fail("dns provider {}: server {} is not host:port", c.Name, base::QuoteN(c.Server, 80));
  }
  // Read as the update reads it, so a mistake is told here, before any
  // update is sent: digits past 65535 would otherwise be cut down to
  // another port, and 0 is none.
  if (auto port = netaddr::ParsePort(hp->port); !port || *port == 0) {
    return base::Fail("dns provider {}: server {} has no port from 1 to 65535 after its host", c.Name,
                      base::QuoteN(c.Server, 80));
  }
  std::string keyName = base::LowerASCII(c.TSIGKeyName);
  if (keyName.empty() || keyName.back() != '.') keyName += '.';
  auto algorithm = TSIGAlgorithmDNSName(c.TSIGAlgorithm);
  if (!algorithm) return c.Check();
  return std::shared_ptr<Provider>(
      std::make_shared<rfc2136>(c, std::move(keyName), std::string(*algorithm), base::Secret(secret)));
}

}  // namespace dnsprovider
