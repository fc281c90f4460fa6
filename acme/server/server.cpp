/*
 * Routes HTTP requests to the ACME server's handlers and frames what they answer. Serve decodes
 * the path and tries the route table; an unsigned route is answered there, while a signed one
 * becomes an exchange that goes through serveSigned and verify before its handler. A handler
 * returns JSON text or a problem, and finish turns either into headers and a body; finalization
 * instead takes over the exchange and answers through finish, maybe later. New checks and
 * completes the options before the constructor starts the two task loops, which Stop ends.
 */
#include "acme/server/server.h"

#include <algorithm>
#include <future>
#include <thread>

#include "acme/server/tasks.h"
#include "internal/base/hex.h"
#include "internal/base/text.h"
#include "internal/jsonio/encode.h"

namespace acmeserver {

namespace {

constexpr int64_t kDefaultMaxAccounts = 1000;
constexpr int64_t kDefaultMaxOrders = 1000;
constexpr int64_t kDefaultMaxNonces = 10000;

struct directoryMeta {
  bool externalAccountRequired = false;
  std::string termsOfService;
  static constexpr auto json_fields() {
    using jsonio::F;
    return std::tuple{F("externalAccountRequired", &directoryMeta::externalAccountRequired),
                      F("termsOfService", &directoryMeta::termsOfService, jsonio::kSkipEmpty)};
  }
};

// Members in lexical order, as every reply object of this server.
struct directoryDoc {
  std::string keyChange;
  directoryMeta meta;
  std::string newAccount;
  std::string newNonce;
  std::string newOrder;
  std::string revokeCert;
  static constexpr auto json_fields() {
    using jsonio::F;
    return std::tuple{F("keyChange", &directoryDoc::keyChange),   F("meta", &directoryDoc::meta),
                      F("newAccount", &directoryDoc::newAccount), F("newNonce", &directoryDoc::newNonce),
                      F("newOrder", &directoryDoc::newOrder),     F("revokeCert", &directoryDoc::revokeCert)};
  }
};

// The target's path, percent-decoded; nullopt when it is not a path or an
// escape is broken. The query is not part of it.
std::optional<std::string> targetPath(std::string_view target) {
  // Without a '?' find gives npos and the whole target is kept. The cut comes before decoding, so
  // an escaped "%3F" stays part of the path.
  std::string_view raw = target.substr(0, target.find('?'));
  if (raw.empty() || raw[0] != '/') return std::nullopt;
  std::string out;
  if (!base::PercentDecode(raw, out)) return std::nullopt;
  return out;
}

// Whether path fits pattern, each "{id}" standing for one non-empty segment
// (given back in id).
bool matches(std::string_view pattern, std::string_view path, std::string& id) {
  // Each round takes one "/" and one segment off both sides, and both sides must run out together.
  // For "/account/{id}" and "/account/7" the first round compares "account" and the second sets id
  // to "7"; "/directory/" fails against "/directory" because a "/" is left over. The id may be set
  // even when a later segment fails, so it counts only when the result is true.
  while (!pattern.empty() || !path.empty()) {
    if (pattern.empty() || path.empty() || pattern[0] != '/' || path[0] != '/') return false;
    pattern.remove_prefix(1);
    path.remove_prefix(1);
    size_t pe = pattern.find('/'), se = path.find('/');
    std::string_view pseg = pattern.substr(0, pe), sseg = path.substr(0, se);
    if (pseg == "{id}") {
      if (sseg.empty()) return false;
      id = std::string(sseg);
    } else if (pseg != sseg) {
      return false;
    }
    pattern.remove_prefix(pseg.size());
    path.remove_prefix(sseg.size());
  }
  return true;
}

void textReply(HTTPResponse& w, int status, std::string_view text) {
  w.status = status;
  w.Set("Content-Type", "text/plain; charset=utf-8");
  w.Set("X-Content-Type-Options", "nosniff");
  w.body = std::string(text) + "\n";
}

void jsonReply(HTTPResponse& w, int status, std::string json) {
  w.status = status;
  w.Set("Content-Type", "application/json");
  w.body = std::move(json);
  w.body += '\n';
}

void problemReply(HTTPResponse& w, const problem& p) {
  w.Set("Content-Type", "application/problem+json");
  // The order limits are counted in hours or for the server's whole life:
  // an hour is the honest earliest time to ask again. A refused validation
  // says its own, shorter wait.
  if (p.status == 429) w.Set("Retry-After", std::to_string(p.retryAfter > 0 ? p.retryAfter : 3600));
  w.status = p.status;
  w.body = jsonio::Encode(p).value();
  w.body += '\n';
}

}  // namespace

// One table of every route, in the order they are tried.
const Server::route Server::kRoutes[] = {
    {"GET", "/directory", signedBy::none, nullptr, &Server::directory, nullptr},
    {"HEAD", "/new-nonce", signedBy::none, nullptr, &Server::newNonce, nullptr},
    {"GET", "/new-nonce", signedBy::none, nullptr, &Server::newNonce, nullptr},
    {"POST", "/new-account", signedBy::jwk, &Server::newAccount, nullptr, nullptr},
    {"POST", "/account/{id}", signedBy::kid, &Server::accountRoute, nullptr, nullptr},
    {"POST", "/new-order", signedBy::kid, &Server::newOrder, nullptr, nullptr},
    {"POST", "/order/{id}", signedBy::kid, &Server::orderRoute, nullptr, nullptr},
    {"POST", "/authz/{id}", signedBy::kid, &Server::authzRoute, nullptr, nullptr},
    {"POST", "/chall/{id}", signedBy::kid, &Server::challengeRoute, nullptr, nullptr},
    {"POST", "/finalize/{id}", signedBy::kid, nullptr, nullptr, &Server::finalize},
    {"POST", "/cert/{id}", signedBy::kid, &Server::certRoute, nullptr, nullptr},
    {"POST", "/revoke-cert", signedBy::jwk, &Server::revokeCert, nullptr, nullptr},
    {"POST", "/key-change", signedBy::kid, &Server::keyChange, nullptr, nullptr},
};

namespace {

// A signing thread per processor, two at least so a signing never waits for
// another's lock wait to end, eight at most: more would only queue on the
// authority's lock.
unsigned signingThreads() { return std::clamp(std::thread::hardware_concurrency(), 2u, 8u); }

}  // namespace

// Members are built in the order the class declares them, so opts_ is in place before
// validationTime() is called for slots_. hardware_concurrency() may give 0 when the count is
// unknown; the clamp in signingThreads() makes that 2.
Server::Server(Options opts)
    : opts_(std::move(opts)),
      slots_(slotLimits{}, validationTime()),
      tasks_(std::make_unique<taskLoop>()),
      signers_(std::make_unique<taskLoop>(signingThreads())) {}

// After an explicit Stop this calls it a second time, so the loops' own Stop has to accept being
// repeated.
Server::~Server() { Stop(); }

void Server::Stop() {
  signers_->Stop();
  tasks_->Stop();
}

base::Result<std::unique_ptr<Server>> Server::New(Options opts) {
  if (!opts.Issuer) return base::Error::New("acmeserver: an Issuer is needed");
  if (!opts.BaseURL.starts_with("http://") && !opts.BaseURL.starts_with("https://")) {
    return base::Fail("acmeserver: BaseURL {} is not an http or https address", base::Quote(opts.BaseURL));
  }
  if (opts.BaseURL.ends_with('/')) opts.BaseURL.pop_back();
  if (!opts.Now) opts.Now = [] { return base::Time::Now(); };
  if (opts.MaxAccounts <= 0) opts.MaxAccounts = kDefaultMaxAccounts;
  if (opts.MaxOrders <= 0) opts.MaxOrders = kDefaultMaxOrders;
  if (opts.MaxNonces <= 0) opts.MaxNonces = kDefaultMaxNonces;
  if (!opts.HTTPGet) opts.HTTPGet = DefaultHTTPGet;
  if (!opts.LookupTXT) opts.LookupTXT = DefaultLookupTXT;
  return std::unique_ptr<Server>(new Server(std::move(opts)));
}

HTTPResponse Server::ServeHTTP(const HTTPRequest& r) {
  std::promise<HTTPResponse> answer;
  std::future<HTTPResponse> got = answer.get_future();
  Serve(r, [&answer](HTTPResponse w) { answer.set_value(std::move(w)); });
  try {
    return got.get();
  } catch (const std::future_error&) {
    // The server stopped with the request still waiting for its issuer.
    HTTPResponse w;
    textReply(w, 503, "503 service unavailable: the server stopped");
    return w;
  }
}

void Server::Serve(HTTPRequest r, Reply done) {
  HTTPResponse w;
  auto path = targetPath(r.target);
  if (!path) {
    textReply(w, 400, "400 bad request: the target is not a path");
    return done(std::move(w));
  }
  const route* hit = nullptr;
  const route* asGet = nullptr;  // a GET route answering HEAD
  std::string id, getID;
  std::vector<std::string_view> allowed;
  for (const route& rt : kRoutes) {
    // Fresh for each row, since matches may write to it and still fail; only the segment of a
    // chosen row is moved on into id or getID.
    std::string segment;
    if (!matches(rt.pattern, *path, segment)) continue;
    if (rt.method == r.method) {
      hit = &rt;
      id = std::move(segment);
      break;
    }
    if (rt.method == "GET" && r.method == "HEAD" && asGet == nullptr) {
      asGet = &rt;
      getID = std::move(segment);
    }
    // A GET row admits HEAD too, and a method already listed is not added again: a POST to
    // /new-nonce collects HEAD from the first row and GET from the next, giving "HEAD, GET".
    for (std::string_view m :
         {rt.method, rt.method == "GET" ? std::string_view("HEAD") : std::string_view()}) {
      if (!m.empty() && std::find(allowed.begin(), allowed.end(), m) == allowed.end()) allowed.push_back(m);
    }
  }
  // Decided only after the whole table was tried, so a HEAD row of its own, as /new-nonce has, is
  // preferred to a GET row.
  if (hit == nullptr && asGet != nullptr) {
    hit = asGet;
    id = std::move(getID);
  }
  if (hit == nullptr) {
    if (allowed.empty()) {
      textReply(w, 404, "404 page not found");
    } else {
      std::string list;
      for (std::string_view m : allowed) list += (list.empty() ? "" : ", ") + std::string(m);
      w.Set("Allow", list);
      textReply(w, 405, "405 method not allowed");
    }
    return done(std::move(w));
  }
  if (hit->signer == signedBy::none) {
    bool head = r.method == "HEAD";
    (this->*(hit->serve))(r, head, w);
    // A handler answering HEAD may still write a body, as directory does; it is dropped here while
    // the status and headers stay.
    if (head) w.body.clear();
    return done(std::move(w));
  }
  // Held by shared_ptr because finalization may answer after Serve has returned. Both r and done
  // are moved into it, so neither may be used below.
  auto x = std::make_shared<exchange>();
  x->http = std::move(r);
  x->done = std::move(done);
  serveSigned(*hit, std::move(x), std::move(*path), std::move(id));
}

void Server::serveSigned(const route& rt, std::shared_ptr<exchange> x, std::string path, std::string id) {
  // Every answer carries a fresh nonce, refusals above all: a client told
  // badNonce retries with the one it was just given.
  x->w.Set("Replay-Nonce", mintNonce());
  x->w.Set("Link", "<" + DirectoryURL() + ">;rel=\"index\"");
  request& q = x->q;
  q.http = &x->http;
  q.path = std::move(path);
  q.id = std::move(id);
  if (auto p = verify(q, rt.signer == signedBy::jwk)) return finish(*x, std::move(*p));
  // A later handler takes over the exchange and has to answer through finish itself; x is given
  // away here and must not be touched again.
  if (rt.later != nullptr) return (this->*(rt.later))(std::move(x));
  finish(*x, (this->*(rt.handle))(q));
}

void Server::finish(exchange& x, outcome out) {
  HTTPResponse& w = x.w;
  request& q = x.q;
  if (const problem* p = std::get_if<problem>(&out)) {
    // The path is the client's text: quoted and cut, so an encoded line
    // feed in it cannot start a forged log line.
    logf("acme: refused {}: {}", base::QuoteN(q.path, 120), p->detail);
    problemReply(w, *p);
  } else {
    // Read on success only: a Location, link or status that a handler set in q before returning a
    // problem is not sent.
    if (!q.location.empty()) w.Set("Location", q.location);
    if (!q.up.empty()) w.headers.emplace_back("Link", "<" + q.up + ">;rel=\"up\"");
    int status = q.status != 0 ? q.status : 200;
    // A non-empty raw body wins over the outcome's text, which is then ignored. It goes out under
    // its own content type and without the line feed that jsonReply adds.
    if (!q.raw.empty()) {
      w.status = status;
      w.Set("Content-Type", q.contentType);
      w.body = std::move(q.raw);
    } else {
      jsonReply(w, status, std::move(std::get<std::string>(out)));
    }
  }
  x.done(std::move(w));
}

void Server::directory(const HTTPRequest&, bool, HTTPResponse& w) {
  directoryDoc d;
  d.keyChange = url("/key-change");
  d.meta.externalAccountRequired = !opts_.EAB.empty();
  d.meta.termsOfService = opts_.TermsOfService;
  d.newAccount = url("/new-account");
  d.newNonce = url("/new-nonce");
  d.newOrder = url("/new-order");
  d.revokeCert = url("/revoke-cert");
  jsonReply(w, 200, jsonio::Encode(d).value());
}

void Server::newNonce(const HTTPRequest&, bool head, HTTPResponse& w) {
  w.Set("Replay-Nonce", mintNonce());
  // A stored reply would hand the same one-time nonce out again.
  w.Set("Cache-Control", "no-store");
  w.status = head ? 200 : 204;
}

// Reached only once verify has accepted the request, so an unsigned one gets verify's problem and
// not this 403. The same holds for keyChange.
Server::outcome Server::revokeCert(request&) {
  return fail(403, "unauthorized",
              "revocation is through the authority's own tools (cert.revoke), not ACME, here");
}

Server::outcome Server::keyChange(request&) {
  return fail(403, "unauthorized", "key change is not offered here");
}

}  // namespace acmeserver
