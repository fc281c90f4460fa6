/*
 * Drives an ACME server through a caller-supplied transport, taking a certificate order from the
 * directory to the issued state. Open must come first, since it fills the URLs that Register and
 * Issue post to; Register then yields the account whose kid signs what Issue sends. Signed
 * requests go through post, which spends the nonce held in the Flow, and send puts the next one
 * there from the reply. Replies become typed views or errors in read.
 */
#include "bench/acmeflow.h"

#include <memory>

#include "acme/jose/base64url.h"
#include "acme/server/testing/front.h"
#include "internal/jsonio/decode.h"
#include "testsupport/pki.h"

namespace benchacme {

namespace {

struct Directory {
  std::string newNonce, newAccount, newOrder;
  static constexpr auto json_fields() {
    using jsonio::F;
    return std::tuple{F("newNonce", &Directory::newNonce), F("newAccount", &Directory::newAccount),
                      F("newOrder", &Directory::newOrder)};
  }
};

// Any 2xx passes, so 200 and 201 are alike here. The status 0 that OverHTTPS gives for a failed
// connection ends as an error, with the transport's own text in the place of the body.
template <class T>
base::Result<T> read(const HTTPResponse& w, std::string_view what) {
  if (w.status < 200 || w.status > 299) return base::Fail("{}: HTTP {}: {}", what, w.status, w.body);
  T out;
  if (auto err = jsonio::Decode(w.body, out)) return base::Fail("{}: {}: {}", what, err.Text(), w.body);
  return out;
}

}  // namespace

Transport OverHTTPS(int port, const std::string& caFile) {
  auto c = std::make_shared<acmeserver::testing::HTTPSClient>("127.0.0.1", port, caFile);
  // Copies of the lambda share one client through the pointer. Of the request headers only
  // Content-Type is passed on.
  return [c](const acmeserver::HTTPRequest& r) {
    auto got = c->Do(r.method, r.target, r.body, std::string(r.Header("Content-Type")));
    if (!got) {
      HTTPResponse none;
      none.status = 0;
      none.body = got.error().Text();
      return none;
    }
    return *got;
  };
}

std::string Flow::target(const std::string& url) const {
  return url.starts_with(base_) ? url.substr(base_.size()) : url;
}

HTTPResponse Flow::send(const std::string& method, const std::string& url, std::string body) {
  acmeserver::HTTPRequest r;
  r.method = method;
  r.target = target(url);
  if (method == "POST") r.headers.emplace_back("Content-Type", "application/jose+json");
  r.body = std::move(body);
  r.remoteAddr = "127.0.0.1:40000";
  HTTPResponse w = send_(r);
  // A reply without a nonce leaves the held one alone.
  if (auto n = w.Get("Replay-Nonce"); !n.empty()) nonce_ = n;
  return w;
}

base::Error Flow::Open(const std::string& path) {
  auto d = read<Directory>(send("GET", base_ + path, ""), "the directory");
  if (!d) return d.error();
  newNonce_ = d->newNonce;
  newAccount_ = d->newAccount;
  newOrder_ = d->newOrder;
  return {};
}

HTTPResponse Flow::post(const Key& k, const std::string& url, std::string_view payload, const std::string& kid) {
  using acmeserver::testing::HeaderFor;
  using acmeserver::testing::Sign;
  HTTPResponse w;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (nonce_.empty() || attempt > 0) send("HEAD", newNonce_, "");
    // Taken and emptied before the send, because the send stores the reply's nonce in the same
    // field; clearing it afterwards would lose that one.
    std::string nonce = std::move(nonce_);
    nonce_.clear();
    // The signed URL is the full one: HeaderFor joins base and target.
    w = send("POST", url, Sign(k, HeaderFor(k, base_, target(url), nonce, kid), payload));
    // Only a badNonce refusal is tried again; a second one goes back to the caller as it is.
    if (w.status != 400 || w.body.find("badNonce") == std::string::npos) break;
  }
  return w;
}

base::Result<Account> Flow::Register() {
  Account a{acmeserver::testing::NewKey("P-256"), ""};
  HTTPResponse w = post(a.key, newAccount_, R"({"termsOfServiceAgreed":true})", "");
  if (w.status != 200 && w.status != 201) return base::Fail("new account: HTTP {}: {}", w.status, w.body);
  a.kid = w.Get("Location");
  return a;
}

base::Error Flow::Issue(const Account& a, const std::string& name, const Answer& answer) {
  using namespace acmeserver::testing;
  HTTPResponse made = post(a.key, newOrder_, R"({"identifiers":[{"type":"dns","value":")" + name + "\"}]}", a.kid);
  auto o = read<OrderView>(made, "new order");
  if (!o) return o.error();
  // Kept from the creation reply's header for the reads after finalize.
  const std::string orderURL(made.Get("Location"));
  if (o->authorizations.empty()) return base::Fail("the order of {} has no authorization", name);
  const std::string authzURL = o->authorizations[0];
  auto az = read<AuthzView>(post(a.key, authzURL, "", a.kid), "authorization");
  if (!az) return az.error();
  const ChallengeView* ch = nullptr;
  for (const auto& c : az->challenges) {
    // Points into az, which must stay unchanged while ch is used; the polling below reads into its
    // own variable.
    if (c.type == "http-01") ch = &c;
  }
  if (ch == nullptr) return base::Fail("no http-01 challenge for {}", name);
  answer(ch->token, KeyAuthorization(a, ch->token));
  if (auto r = read<ChallengeView>(post(a.key, ch->url, "{}", a.kid), "challenge"); !r) return r.error();
  for (int tries = 0;; ++tries) {
    auto now = read<AuthzView>(post(a.key, authzURL, "", a.kid), "authorization");
    if (!now) return now.error();
    if (now->status == "valid") break;
    // The bound counts reads, not time: tries starts at 0, so the 100,002nd pending answer gives
    // up.
    if (now->status != "pending" || tries > 100000)
      return base::Fail("{} was not validated: {}", name, now->status);
  }
  std::string csr = jose::Base64URL(testsupport::CSR({.cn = "", .sans = {"DNS:" + name}}));
  auto done = read<OrderView>(post(a.key, o->finalize, R"({"csr":")" + csr + "\"}", a.kid), "finalize");
  if (!done) return done.error();
  // Skipped when finalize already answers with a final status.
  for (int tries = 0; done->status == "processing"; ++tries) {
    if (tries > 100000) return base::Fail("{} was not issued", name);
    done = read<OrderView>(post(a.key, orderURL, "", a.kid), "order");
    if (!done) return done.error();
  }
  if (done->status != "valid") return base::Fail("{} was not issued: {}", name, done->status);
  return {};
}

}  // namespace benchacme
