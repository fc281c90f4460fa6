/*
 * Publishes and removes TXT records through a JSON API over HTTP. Present and CleanUp both get the
 * zone's id from zoneID first and then work on that zone's records. Every request goes through
 * call, which adds the token, judges the answer's envelope and decodes the result into the type
 * the caller wants. The config, token and base are set at construction and not changed afterwards,
 * and call opens a new session each time, so nothing is remembered between operations. A zone id
 * that is not configured is therefore looked up anew for each one.
 */
#include "acme/dnsprovider/cloudflare.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <tuple>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "acme/dnsprovider/credential.h"
#include "internal/base/text.h"
#include "internal/deadline/deadline.h"
#include "internal/jsonio/decode.h"
#include "internal/jsonio/encode.h"
#include "internal/jsonio/raw.h"
#include "internal/libcurl/http.h"

namespace dnsprovider {

namespace {

constexpr std::chrono::seconds kPerRequest{30};
// 1024 * 1024 bytes, one MiB.
constexpr size_t kMaxAnswer = 1048576;
constexpr int kTTL = 60;

// One entry of the envelope's errors, which call words as the code and the message, as in "7003 no
// route".
struct cfMessage {
  int64_t code = 0;
  std::string message;
  static constexpr auto json_fields() {
    return std::tuple{jsonio::F("code", &cfMessage::code), jsonio::F("message", &cfMessage::message)};
  }
};

// The wrapper around an answer. The result stays as raw JSON text, because its shape depends on
// the request and it is decoded only once the envelope has been judged. As success starts out
// false, an answer without that key cannot pass for a good one.
struct cfEnvelope {
  bool success = false;
  std::vector<cfMessage> errors;
  jsonio::Verbatim result;
  static constexpr auto json_fields() {
    using jsonio::F;
    return std::tuple{F("success", &cfEnvelope::success), F("errors", &cfEnvelope::errors),
                      F("result", &cfEnvelope::result)};
  }
};

struct cfZone {
  std::string id;
  std::string name;
  static constexpr auto json_fields() {
    return std::tuple{jsonio::F("id", &cfZone::id), jsonio::F("name", &cfZone::name)};
  }
};

struct cfRecord {
  std::string id;
  std::string content;
  static constexpr auto json_fields() {
    return std::tuple{jsonio::F("id", &cfRecord::id), jsonio::F("content", &cfRecord::content)};
  }
};

// Present fills this by position, so the order of the fields matters: type, name, content, ttl.
struct cfNewRecord {
  std::string type;
  std::string name;
  std::string content;
  int ttl = 0;
  static constexpr auto json_fields() {
    using jsonio::F;
    return std::tuple{F("type", &cfNewRecord::type), F("name", &cfNewRecord::name),
                      F("content", &cfNewRecord::content), F("ttl", &cfNewRecord::ttl)};
  }
};

// The ranges are spelled out for ASCII, so the answer does not depend on the locale and each byte
// of a multi-byte character is refused.
bool unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// Works byte by byte: unreserved bytes and those in keep pass through, then a space may become
// "+", and the rest is written in hex.
std::string percent(std::string_view text, std::string_view keep, bool spaceAsPlus) {
  std::string out;
  for (char c : text) {
    if (unreserved(c) || keep.find(c) != std::string_view::npos) {
      out += c;
    } else if (c == ' ' && spaceAsPlus) {
      out += '+';
    } else {
      // The cast puts a byte above 0x7F in the range 128 to 255, so it prints as exactly two
      // digits: the two bytes of é become %C3%A9.
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

// Escaping keeps an id inside its own segment: "zone id/1" becomes zone%20id%2F1 and adds no level
// to the path.
std::string recordsPath(std::string_view zoneID) { return "/zones/" + pathEscape(zoneID) + "/dns_records"; }

class cloudflare final : public Provider {
 public:
  cloudflare(Config c, base::Secret token) : cfg_(std::move(c)), token_(std::move(token)) {
    base_ = cfg_.APIBase.empty() ? std::string(kCloudflareAPI) : cfg_.APIBase;
    // Paths given to call begin with "/", so a base ending in one would double it.
    if (base_.ends_with("/")) base_.pop_back();
  }

  base::Error Present(const deadline::Context& ctx, const std::string& name,
                      const std::string& value) override;
  base::Error CleanUp(const deadline::Context& ctx, const std::string& name,
                      const std::string& value) override;

 private:
  // One API call: the answer's envelope judged, and its result decoded
  // into out unless T is std::nullptr_t.
  template <class T>
  base::Error call(const deadline::Context& ctx, const std::string& method, const std::string& path,
                   const std::optional<std::string>& body, T* out) const;
  base::Result<std::string> zoneID(const deadline::Context& ctx, const std::string& name) const;

  Config cfg_;
  base::Secret token_;
  std::string base_;
};

// Failures are told apart in order: the transport, a body that is not the envelope, an envelope or
// status that says no, and last a result of the wrong shape. Each message starts with the method
// and the path.
template <class T>
base::Error cloudflare::call(const deadline::Context& ctx, const std::string& method, const std::string& path,
                             const std::optional<std::string>& body, T* out) const {
  libcurl::Options o;
  o.perRequest = kPerRequest;
  o.maxBody = kMaxAnswer;
  o.cutBody = true;
  // Plain http only to a stand-in on this machine, which the config's
  // check admits for tests.
  o.protocols = base_.starts_with("http://") ? "http" : "https";
  libcurl::Session session(o);
  libcurl::Request r;
  r.method = method;
  r.url = base_ + path;
  // The header is copied into the request and this string is overwritten at once. explicit_bzero
  // is used because a compiler may drop a plain memset on memory that is not read again.
  std::string auth = "Authorization: Bearer ";
  auth += token_.view();
  r.headers = {auth, "Content-Type: application/json"};
  ::explicit_bzero(auth.data(), auth.size());
  if (body) r.body = *body;
  auto answer = session.Do(ctx, r);
  // The request's headers hold the token too, so they are overwritten before any of the returns
  // below.
  for (auto& h : r.headers) ::explicit_bzero(h.data(), h.size());
  if (!answer) {
    // The transport's reason without the URL in front.
    std::string why = answer.error().Text();
    std::string prefix = method + " " + r.url + ": ";
    if (why.starts_with(prefix)) why.erase(0, prefix.size());
    return base::Error::Wrap(fmt::format("cloudflare: {} {}: {}", method, path, redact(why, token_.view())),
                             {answer.error()});
  }
  cfEnvelope env;
  // A gateway's HTML page or an empty body ends here. The message gives the status and does not
  // quote the body.
  if (jsonio::Decode(answer->body, env)) {
    return base::Fail("cloudflare: {} {}: {}, and not the API's JSON", method, path, answer->StatusText());
  }
  // Both are checked: a refusal can come with status 200, and an error status is a failure
  // whatever the envelope claims.
  if (!env.success || answer->status >= 300) {
    std::vector<std::string> errs;
    for (const auto& e : env.errors) errs.push_back(fmt::format("{} {}", e.code, e.message));
    // The API's own message may repeat the token, so the joined text is redacted before it goes
    // into the error.
    return base::Fail("cloudflare: {} {}: {}: {}", method, path, answer->StatusText(),
                        redact(fmt::format("{}", fmt::join(errs, "; ")), token_.view()));
  }
  // Callers that need no result pass a null out, so for them the decoding must not even be
  // compiled in.
  if constexpr (!std::is_same_v<T, std::nullptr_t>) {
    if (auto err = jsonio::Decode(env.result.text, *out))
      return base::Fail("cloudflare: {} {}: the result: {}", method, path, err.Text());
  }
  return {};
}

// A configured ZoneID is returned at once, without a request and before the zones are consulted.
// Otherwise the name's longest configured zone is looked up through the API.
base::Result<std::string> cloudflare::zoneID(const deadline::Context& ctx, const std::string& name) const {
  if (!cfg_.ZoneID.empty()) return cfg_.ZoneID;
  std::string zone = cfg_.Zone(name);
  if (zone.empty()) return base::Fail("cloudflare: {} is in none of {}", name, fmt::join(cfg_.Zones, ", "));
  std::vector<cfZone> zones;
  if (auto err = call(ctx, "GET", "/zones?name=" + queryEscape(zone), std::nullopt, &zones)) return err;
  for (const auto& z : zones) {
    // The list may hold other zones, so the name is compared and not just the first entry taken.
    // Zone returns lower case while the API may answer "Example.ORG", hence the comparison without
    // case.
    if (base::EqualFoldASCII(z.name, zone)) return z.id;
  }
  return base::Fail("cloudflare: the token sees no zone {}", zone);
}

// Adds a record without looking for an equal one first, so two calls with the same value send two
// POSTs.
base::Error cloudflare::Present(const deadline::Context& ctx, const std::string& name,
                                const std::string& value) {
  auto id = zoneID(ctx, name);
  if (!id) return id.error();
  auto body = jsonio::Encode(cfNewRecord{"TXT", name, value, kTTL});
  if (!body) return body.error();
  return call<std::nullptr_t>(ctx, "POST", recordsPath(*id), *body, nullptr);
}

// Deletes only the TXT records at name whose content is value, so others at the same name, such as
// another pending challenge, stay. Finding none counts as success.
base::Error cloudflare::CleanUp(const deadline::Context& ctx, const std::string& name,
                                const std::string& value) {
  auto id = zoneID(ctx, name);
  if (!id) return id.error();
  std::vector<cfRecord> records;
  // The query's keys in sorted order.
  std::string query = "?name=" + queryEscape(name) + "&type=TXT";
  if (auto err = call(ctx, "GET", recordsPath(*id) + query, std::nullopt, &records)) return err;
  std::vector<std::string> failures;
  for (const auto& rec : records) {
    std::string_view content = rec.content;
    // The API may give the content inside quotes, so one pair is taken off before comparing.
    // Without the length check a lone quote would count as both ends of a pair and be read as
    // empty content.
    if (content.size() >= 2 && content.front() == '"' && content.back() == '"')
      content = content.substr(1, content.size() - 2);
    if (content != value) continue;
    if (auto err = call<std::nullptr_t>(ctx, "DELETE", recordsPath(*id) + "/" + pathEscape(rec.id),
                                        std::nullopt, nullptr)) {
      // A failed delete is noted and the loop goes on, so one bad record does not keep the rest
      // from being removed.
      failures.push_back(err.Text());
    }
  }
  if (failures.empty()) return {};
  return base::Error::New(fmt::format("{}", fmt::join(failures, "\n")));
}

}  // namespace

// A literal "+" becomes %2B here, since a bare one in a query stands for a space.
std::string queryEscape(std::string_view text) { return percent(text, "", true); }

// In a path "+" is an ordinary character, so it stays as it is and a space becomes %20.
std::string pathEscape(std::string_view text) { return percent(text, "$&+,:;=@", false); }

// The provider keeps its own copy of the config, so later changes to c do not reach it.
std::shared_ptr<Provider> newCloudflare(const Config& c, base::Secret token) {
  return std::make_shared<cloudflare>(c, std::move(token));
}

}  // namespace dnsprovider
