// Orders, authorizations and challenges: a new order is checked, normalised,
// limited and given one authorization per name with its challenges; orders
// and authorizations are read by their owner alone, and an authorization
// can be deactivated.
#include <algorithm>

#include <openssl/rand.h>

#include "acme/jose/base64url.h"
#include "acme/server/server.h"
#include "internal/base/text.h"
#include "internal/dns/resolver.h"
#include "internal/jsonio/decode.h"
#include "internal/jsonio/encode.h"

namespace acmeserver {

namespace {

constexpr size_t kMaxIdentifiers = 100;
// Given to an order and to each of its authorizations alike, so both expire at the same moment.
constexpr auto kOrderLife = std::chrono::hours(24);

struct identifier {
  std::string type;
  std::string value;
  static constexpr auto json_fields() {
    using jsonio::F;
    return std::tuple{F("type", &identifier::type), F("value", &identifier::value)};
  }
};

struct newOrderPayload {
  std::vector<identifier> identifiers;
  static constexpr auto json_fields() {
    return std::tuple{jsonio::F("identifiers", &newOrderPayload::identifiers)};
  }
};

struct authzUpdate {
  std::string status;
  static constexpr auto json_fields() { return std::tuple{jsonio::F("status", &authzUpdate::status)}; }
};

// The three objects as clients read them, members in lexical order.
struct orderDoc {
  std::vector<std::string> authorizations;
  std::string certificate;
  std::optional<problem> error;
  std::string expires;
  std::string finalize;
  std::vector<identifier> identifiers;
  std::string status;
  static constexpr auto json_fields() {
    using jsonio::F;
    using jsonio::kSkipEmpty;
    return std::tuple{F("authorizations", &orderDoc::authorizations),
                      F("certificate", &orderDoc::certificate, kSkipEmpty),
                      F("error", &orderDoc::error, kSkipEmpty),
                      F("expires", &orderDoc::expires),
                      F("finalize", &orderDoc::finalize),
                      F("identifiers", &orderDoc::identifiers),
                      F("status", &orderDoc::status)};
  }
};

struct challengeDoc {
  std::optional<problem> error;
  std::string status;
  std::string token;
  std::string type;
  std::string url;
  std::string validated;
  static constexpr auto json_fields() {
    using jsonio::F;
    using jsonio::kSkipEmpty;
    return std::tuple{F("error", &challengeDoc::error, kSkipEmpty),
                      F("status", &challengeDoc::status),
                      F("token", &challengeDoc::token),
                      F("type", &challengeDoc::type),
                      F("url", &challengeDoc::url),
                      F("validated", &challengeDoc::validated, kSkipEmpty)};
  }
};

struct authzDoc {
  std::vector<challengeDoc> challenges;
  std::string expires;
  identifier ident;
  std::string status;
  bool wildcard = false;
  static constexpr auto json_fields() {
    using jsonio::F;
    return std::tuple{F("challenges", &authzDoc::challenges), F("expires", &authzDoc::expires),
                      F("identifier", &authzDoc::ident), F("status", &authzDoc::status),
                      F("wildcard", &authzDoc::wildcard, jsonio::kSkipEmpty)};
  }
};

bool isIP(std::string_view name) { return !dns::CanonicalIP(name).empty(); }

// A DNS label as the rules allow it: 1 to 63 of a-z, 0-9 and "-", neither
// first nor last a "-".
bool goodLabel(std::string_view l) {
  // The empty test must come first, because front() and back() of an empty view are undefined.
  if (l.empty() || l.size() > 63 || l.front() == '-' || l.back() == '-') return false;
  return std::all_of(l.begin(), l.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// A fresh challenge token: 32 random bytes, unpadded base64url.
std::string token() {
  unsigned char b[32] = {};
  RAND_bytes(b, sizeof b);
  return jose::Base64URL(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
}

}  // namespace

// One identifier to the name the order keeps, or why it is refused.
std::variant<std::string, problem> normalName(const std::string& type, const std::string& value) {
  if (type == "dns") {
    // Letters are lowered in ASCII only: any other character is refused
    // below, so no foreign letter can lower into a permitted one.
    std::string name = base::LowerASCII(value);
    // Only one final dot goes: "a.lan.." keeps "a.lan.", whose last label is then empty and
    // refused.
    if (name.ends_with('.')) name.pop_back();
    std::string_view base = name;
    // One leading "*." is set aside for the checks but stays in the name kept. "*.*.lan" leaves
    // "*.lan" here, and its star refuses it.
    if (base.starts_with("*.")) base.remove_prefix(2);
    bool ok = !name.empty() && name.size() <= 253 && base.find('*') == std::string_view::npos && !isIP(base);
    // Takes one label a turn and stops at the first bad one. For "a..lan" it accepts "a", then
    // meets the empty label and refuses.
    for (std::string_view rest = base; ok;) {
      size_t dot = rest.find('.');
      ok = goodLabel(rest.substr(0, dot));
      if (dot == std::string_view::npos) break;
      rest.remove_prefix(dot + 1);
    }
    if (!ok) return fail(400, "rejectedIdentifier", "{} is not a DNS name", base::QuoteN(value, 80));
    return name;
  }
  if (type == "ip") {
    std::string ip = dns::CanonicalIP(value);
    if (ip.empty()) return fail(400, "rejectedIdentifier", "{} is not an address", base::QuoteN(value, 80));
    return ip;
  }
  return fail(400, "unsupportedIdentifier", "identifier type {} is not offered", base::QuoteN(type, 10));
}

// Decoding, normalising and the policy run before mu_ is taken; the limits are then checked and
// the order stored under one hold of it, so two requests cannot both take the last free place.
// r.acct must be set, as its id becomes the owner.
Server::outcome Server::newOrder(request& r) {
  newOrderPayload p;
  if (auto err = jsonio::Decode(r.payload, p)) return fail(400, "malformed", "{}", err);
  // Counts the identifiers as sent, before duplicates merge: 101 copies of one name are refused.
  if (p.identifiers.empty() || p.identifiers.size() > kMaxIdentifiers) {
    return fail(400, "malformed", "an order names 1 to {} identifiers", kMaxIdentifiers);
  }
  std::vector<std::string> names;
  for (const identifier& id : p.identifiers) {
    auto n = normalName(id.type, id.value);
    if (const problem* prob = std::get_if<problem>(&n)) return *prob;
    names.push_back(std::move(std::get<std::string>(n)));
  }
  // std::unique drops only equal neighbours, so the sort must come first.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  if (opts_.Policy) {
    if (auto err = opts_.Policy(names, r.http->remoteAddr)) return fail(403, "rejectedIdentifier", "{}", err);
  }

  std::lock_guard lock(mu_);
  // ordersMade_ counts orders accepted, and sweep does not lower it, so expiry frees no place
  // under this limit. 0 means no limit.
  if (opts_.RateLimitOrders > 0 && ordersMade_ >= opts_.RateLimitOrders) {
    return fail(429, "rateLimited", "too many new orders: {} allowed", opts_.RateLimitOrders);
  }
  base::Time now = opts_.Now();
  sweep(now);
  if (static_cast<int64_t>(orders_.size()) >= opts_.MaxOrders) {
    return fail(429, "rateLimited",
                "this server holds {} orders that have not expired, which is all it takes", opts_.MaxOrders);
  }
  ++ordersMade_;
  order o;
  o.id = nextID();
  o.account = r.acct->id;
  o.status = "pending";
  o.expires = now.Add(kOrderLife);
  // Authorizations are made in the order of names, so entry i of one belongs to entry i of the
  // other. This must come before names is moved from below.
  for (const std::string& n : names) o.authzs.push_back(newAuthz(o.account, n, o.expires));
  o.names = std::move(names);
  r.location = url("/order/" + o.id);
  r.status = 201;
  return orderJSON(keepOrder(std::move(o)));
}

// Makes one pending authorization and its challenges, stores them and returns its id. The caller
// holds mu_, since both tables and nextID are used here without a lock.
std::string Server::newAuthz(const std::string& account, const std::string& name, base::Time expires) {
  authz a;
  a.id = nextID();
  a.account = account;
  a.wildcard = name.starts_with("*.");
  a.name = a.wildcard ? name.substr(2) : name;
  a.ip = isIP(name);
  a.status = "pending";
  a.expires = expires;
  std::vector<std::string_view> types;
  // The wildcard test comes first, so such a name gets dns-01 even with HTTP01Only set.
  if (a.wildcard) {
    types = {"dns-01"};
  } else if (a.ip || opts_.HTTP01Only) {
    types = {"http-01"};
  } else {
    types = {"http-01", "dns-01"};
  }
  for (std::string_view typ : types) {
    challenge c;
    c.id = nextID();
    c.authz = a.id;
    c.typ = std::string(typ);
    c.token = token();
    c.status = "pending";
    a.chals.push_back(c.id);
    challenges_.emplace(c.id, std::move(c));
  }
  // Copied out because a is moved from on the next line.
  std::string id = a.id;
  authzs_.emplace(id, std::move(a));
  return id;
}

// Works the status out when the order is looked at, from the clock and its authorizations as they
// stand. "valid" and "invalid" are final here. The caller holds mu_.
void Server::refreshOrder(order& o) {
  if (o.status == "valid" || o.status == "invalid") return;
  // The bound is strict, as in sweep: at exactly 24 hours the order still stands.
  if (opts_.Now() > o.expires) {
    o.status = "invalid";
    o.why = fail(403, "malformed", "the order expired at {}", base::FormatRFC3339(o.expires));
    return;
  }
  // A "ready" or "processing" order can still expire above, but its authorizations are not looked
  // at again.
  if (o.status != "pending") return;
  bool allValid = true;
  for (const std::string& id : o.authzs) {
    auto a = authzs_.find(id);
    // An authorization no longer held counts as failed. "deactivated" is neither failed nor valid,
    // so it leaves the order pending.
    std::string_view status = a == authzs_.end() ? "invalid" : std::string_view(a->second.status);
    if (status == "invalid") {
      o.status = "invalid";
      o.why = fail(403, "unauthorized", "an authorization failed");
      return;
    }
    allValid = allValid && status == "valid";
  }
  if (allValid) o.status = "ready";
}

// Takes mu_ itself, unlike refreshOrder, which relies on its caller. why replaces the earlier one,
// and nullopt clears it.
void Server::setOrder(const std::string& id, std::string status, std::optional<problem> why) {
  std::lock_guard lock(mu_);
  auto it = orders_.find(id);
  if (it == orders_.end()) return;  // swept meanwhile: nothing left to mark
  it->second.status = std::move(status);
  it->second.why = std::move(why);
}

Server::outcome Server::orderRoute(request& r) {
  std::lock_guard lock(mu_);
  auto it = orders_.find(r.id);
  // An order of another account gets the same answer as one that does not exist, so the reply does
  // not tell them apart.
  if (it == orders_.end() || it->second.account != r.acct->id) return fail(404, "malformed", "no such order");
  refreshOrder(it->second);
  return orderJSON(it->second);
}

Server::outcome Server::authzRoute(request& r) {
  std::lock_guard lock(mu_);
  auto it = authzs_.find(r.id);
  if (it == authzs_.end() || it->second.account != r.acct->id) {
    return fail(404, "malformed", "no such authorization");
  }
  authzUpdate u;
  // Anything but a well-formed deactivation is read as a plain read.
  if (!r.postAsGet && !jsonio::Decode(r.payload, u) && u.status == "deactivated") {
    it->second.status = "deactivated";
  }
  return authzJSON(it->second);
}

std::string Server::orderJSON(const order& o) const {
  orderDoc d;
  for (const std::string& id : o.authzs) d.authorizations.push_back(url("/authz/" + id));
  if (!o.certID.empty()) d.certificate = url("/cert/" + o.certID);
  d.error = o.why;
  d.expires = base::FormatRFC3339(o.expires);
  d.finalize = url("/finalize/" + o.id);
  // The order keeps no types, so each is worked out from the text; "*.c.lan" is no address and
  // comes out as "dns".
  for (const std::string& n : o.names) d.identifiers.push_back({isIP(n) ? "ip" : "dns", n});
  d.status = o.status;
  return jsonio::Encode(d).value();
}

namespace {

challengeDoc chalDoc(const challenge& c, std::string url) {
  challengeDoc d;
  d.error = c.why;
  d.status = c.status;
  d.token = c.token;
  d.type = c.typ;
  d.url = std::move(url);
  // A zero time leaves the text empty, and kSkipEmpty then leaves the member out.
  if (!c.validated.IsZero()) d.validated = base::FormatRFC3339(c.validated);
  return d;
}

}  // namespace

std::string Server::authzJSON(const authz& a) const {
  authzDoc d;
  for (const std::string& id : a.chals) {
    if (auto c = challenges_.find(id); c != challenges_.end())
      d.challenges.push_back(chalDoc(c->second, url("/chall/" + id)));
  }
  d.expires = base::FormatRFC3339(a.expires);
  // The name goes out without "*."; the wildcard member alone says that the order asked for one.
  d.ident = {a.ip ? "ip" : "dns", a.name};
  d.status = a.status;
  d.wildcard = a.wildcard;
  return jsonio::Encode(d).value();
}

std::string Server::challengeJSON(const challenge& c) const {
  return jsonio::Encode(chalDoc(c, url("/chall/" + c.id))).value();
}

}  // namespace acmeserver
