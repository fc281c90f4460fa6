/*
 * Carries signed requests to an ACME server and back. post() first makes sure discover() has read
 * the directory, then for each try takes a nonce, signs the payload with it and hands the request
 * to send(). All traffic goes through send(), which checks the URL and the answer's size and
 * stores any Replay-Nonce in nonce_, where nonce() finds it for the next request. Refusals become
 * errors through answerError(), and retryBackoff() decides whether a loop sleeps and goes round
 * again. The session's state has no lock, so one session serves one caller at a time.
 */
#include "acme/client/session.h"

#include <charconv>
#include <time.h>

#include <fmt/format.h>

#include "acme/client/providers.h"
#include "acme/jose/jwk.h"
#include "acme/jose/jws.h"
#include "internal/base/text.h"
#include "internal/jsonio/decode.h"

namespace acmecert {

namespace {

struct subproblemJSON {
  std::string Type;
  std::string Detail;
  struct ident {
    std::string Type;
    std::string Value;
    static constexpr auto json_fields() {
      return std::tuple{jsonio::F("type", &ident::Type), jsonio::F("value", &ident::Value)};
    }
  } Identifier;
  static constexpr auto json_fields() {
    using jsonio::F;
    return std::tuple{F("type", &subproblemJSON::Type), F("detail", &subproblemJSON::Detail),
                      F("identifier", &subproblemJSON::Identifier)};
  }
};

struct problemJSON {
  std::string Type;
  std::string Detail;
  std::vector<subproblemJSON> Subproblems;
  static constexpr auto json_fields() {
    using jsonio::F;
    return std::tuple{F("type", &problemJSON::Type), F("detail", &problemJSON::Detail),
                      F("subproblems", &problemJSON::Subproblems)};
  }
};

// False for an error that holds no ProblemDoc, such as the plain one answerError() makes from an
// HTML page.
bool badNonce(const base::Error& err) {
  const auto* p = err.As<ProblemDoc>();
  return p != nullptr && p->ShortType() == "badNonce";
}

}  // namespace

std::optional<std::chrono::seconds> retryBackoff(int n, int status) {
  // n is the number of the try that has just failed. Tries 1 and 2 each earn a second's wait and
  // try 3 gives nothing, so a loop sends at most three requests.
  if (status == 429 || n > 2) return std::nullopt;
  return std::chrono::seconds(1);
}

std::chrono::seconds pollDelay(const libcurl::Response& r, std::chrono::system_clock::time_point now) {
  std::string v(base::TrimSpace(r.Header("Retry-After")));
  long secs = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), secs);
  // The whole trimmed value must be a number. "7" passes, while "7x" stops early and a number too
  // big for long sets ec, and both then go on to the date form.
  if (!v.empty() && ec == std::errc() && end == v.data() + v.size()) {
    if (secs > 0) return std::chrono::seconds(secs);
    // A zero or negative number is still a valid number, so it ends here with the one-second floor
    // that keeps a poll from spinning.
    return std::chrono::seconds(1);
  }
  struct tm tm {};
  const char* rest = ::strptime(v.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (rest != nullptr && *rest == '\0') {
    // timegm reads the fields as UTC, which the GMT in the format calls for; mktime would shift
    // the time by the local zone.
    auto at = std::chrono::system_clock::from_time_t(::timegm(&tm));
    auto left = std::chrono::duration_cast<std::chrono::seconds>(at - now);
    // The cast drops fractions, so a date less than a second ahead counts as 0 and takes the
    // one-second default, as a past date does.
    if (left.count() > 0) return left;
  }
  return std::chrono::seconds(1);
}

base::Error answerError(const libcurl::Response& r) {
  problemJSON p;
  // Decode returns an error, so "not" means it succeeded. A JSON body without a type, such as {},
  // is no problem document and falls through to the quoted form.
  if (!jsonio::Decode(r.body, p) && !p.Type.empty()) {
    ProblemDoc doc{static_cast<int>(r.status), p.Type, p.Detail, {}};
    // Only the identifier's value is carried over; its type is dropped.
    for (auto& s : p.Subproblems) doc.Subproblems.push_back({s.Type, s.Detail, s.Identifier.Value});
    return ProblemError(std::move(doc));
  }
  return base::Fail("the CA answered HTTP {}: {}", r.status, base::QuoteN(r.body, 200));
}

base::Result<libcurl::Response> session::send(const deadline::Context& ctx, libcurl::Request r) {
  // Checked here because most URLs come out of the server's own answers, and nothing may leave
  // before the check.
  if (!ReachableURL(r.url)) {
    return base::Fail("the CA pointed at {}, which is not an https URL", base::QuoteN(r.url, 120));
  }
  auto resp = http_->Do(ctx, r);
  if (!resp) {
    if (resp.error().Is(libcurl::ErrTooLarge)) {
      return base::Fail("{} {}: {}", r.method, r.url,
                          base::Cause(base::Error::Wrap(
                              fmt::format("the CA's answer is over {} bytes", kMaxAnswer), {resp.error()})));
    }
    return resp.error();
  }
  // A seam of another kind may read more than the default one does.
  if (resp->body.size() > kMaxAnswer) {
    return base::Fail("{} {}: the CA's answer is over {} bytes", r.method, r.url, kMaxAnswer);
  }
  // Runs for refusals as well as successes, which is what lets a retry after a bad nonce go out
  // without a HEAD request. An answer without the header leaves nonce_ as it was.
  if (auto n = resp->Header("Replay-Nonce"); !n.empty()) nonce_ = n;
  return resp;
}

base::Error session::discover(const deadline::Context& ctx) {
  if (discovered_) return {};
  for (int n = 1;; ++n) {
    auto resp = send(ctx, {.method = "GET", .url = url_});
    if (!resp) return resp.error();
    if (resp->status >= 400) {
      auto err = answerError(*resp);
      // Only 5xx answers are repeated here; a 4xx ends the call at once.
      auto delay = resp->status >= 500 ? retryBackoff(n, static_cast<int>(resp->status)) : std::nullopt;
      if (!delay) return err;
      if (auto e = ctx.Sleep(*delay)) return e;
      continue;
    }
    directory d;
    if (auto err = jsonio::Decode(resp->body, d))
      return base::Fail("the directory is not ACME's: {}", err.Text());
    if (d.NewNonce.empty() || d.NewAccount.empty() || d.NewOrder.empty()) {
      return base::Error::New("the directory does not name newNonce, newAccount and newOrder");
    }
    // Stored only after the checks, so a failed call leaves dir_ untouched and discovered_ false,
    // and the next call asks again.
    dir_ = std::move(d);
    discovered_ = true;
    return {};
  }
}

base::Result<std::string> session::nonce(const deadline::Context& ctx) {
  // The exchange empties nonce_, so a nonce is handed out once and cannot sign two requests.
  if (!nonce_.empty()) return std::exchange(nonce_, "");
  for (int n = 1;; ++n) {
    // Needs dir_ to be filled, which post() sees to by calling discover() first.
    auto resp = send(ctx, {.method = "HEAD", .url = dir_.NewNonce});
    if (!resp) return resp.error();
    if (resp->status >= 400) {
      auto delay = resp->status >= 500 ? retryBackoff(n, static_cast<int>(resp->status)) : std::nullopt;
      if (!delay) return answerError(*resp);
      if (auto e = ctx.Sleep(*delay)) return e;
      continue;
    }
    // send() has already stored the header of this answer, so an empty nonce_ means the server
    // sent none.
    if (nonce_.empty()) return base::Error::New("the CA gave no Replay-Nonce");
    return std::exchange(nonce_, "");
  }
}

base::Result<libcurl::Response> session::post(const deadline::Context& ctx, const std::string& url,
                                              const std::string& payload, bool withJWK,
                                              const std::string& accept) {
  if (auto err = discover(ctx)) return err;
  auto alg = jose::Algorithm(key_.get());
  if (!alg) return alg.error();
  jose::Header h;
  h.alg = *alg;
  h.url = url;
  // ACME wants the key named in exactly one way, either by the full public key or by the account's
  // key id, so only one of the two fields is set.
  if (withJWK) {
    auto jwk = jose::PublicJWK(key_.get());
    if (!jwk) return jwk.error();
    h.jwk.text = *jwk;
  } else {
    h.kid = kid_;
  }
  for (int n = 1;; ++n) {
    auto got = nonce(ctx);
    if (!got) return got.error();
    h.nonce = *got;
    // The signature covers the nonce, so each try signs afresh; sending the first body again would
    // repeat a spent nonce.
    auto body = jose::SignFlattened(key_.get(), h, payload);
    if (!body) return body.error();
    libcurl::Request r{.method = "POST",
                       .url = url,
                       .headers = {"Content-Type: application/jose+json"},
                       .body = std::move(*body)};
    if (!accept.empty()) r.headers.push_back("Accept: " + accept);
    auto resp = send(ctx, std::move(r));
    if (!resp) return resp.error();
    if (resp->status < 400) return resp;
    auto err = answerError(*resp);
    // A bad nonce's answer carries a fresh one, which the next try uses.
    bool again = badNonce(err) || resp->status >= 500;
    // The status still counts for a bad nonce: one that came with 429 would not be repeated.
    // nonce() keeps its own count, so its HEAD retries do not use up these tries.
    auto delay = again ? retryBackoff(n, static_cast<int>(resp->status)) : std::nullopt;
    if (!delay) return err;
    if (auto e = ctx.Sleep(*delay)) return e;
  }
}

}  // namespace acmecert
