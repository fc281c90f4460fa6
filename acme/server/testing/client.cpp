/*
 * Drives an ACME server from tests, and reads or fills its tables directly. Harness builds a
 * Server on its own clock and log and gives it to a Driver. A request goes from Harness::As, which
 * cuts a full URL to its path, to Driver::Post, which fetches a nonce and signs, then to Do, which
 * hands it to the driver's transport; OverHTTP makes a transport that talks to a listening
 * address. ServerPeer sends no requests: it takes the server's own lock and works on its maps.
 */
#include "acme/server/testing/client.h"

#include <stdexcept>
#include <thread>

#include "acme/jose/jwk.h"
#include "acme/jose/jws.h"
#include "internal/jsonio/encode.h"
#include "testsupport/http.h"

namespace acmeserver {

size_t ServerPeer::Nonces(Server& s) {
  std::lock_guard lock(s.mu_);
  return s.nonces_.size();
}

std::string ServerPeer::NextID(Server& s) {
  std::lock_guard lock(s.mu_);
  return s.nextID();
}

size_t ServerPeer::Accounts(Server& s) {
  std::lock_guard lock(s.mu_);
  return s.accounts_.size();
}

std::vector<std::string> ServerPeer::AccountAlgs(Server& s) {
  std::lock_guard lock(s.mu_);
  std::vector<std::string> algs;
  for (auto& [id, a] : s.accounts_) algs.push_back(jose::Algorithm(a.key.get()).value());
  return algs;
}

// Puts an order for one name straight into the tables, with its authorization and two challenges.
// The ids come back in a fixed order: order, authorization, http-01, dns-01 and, if issued, the
// certificate.
std::vector<std::string> ServerPeer::AddOrder(Server& s, const std::string& account, base::Time expires,
                                              bool issued) {
  std::lock_guard lock(s.mu_);
  order o{s.nextID(), account, {"a.internal"}, {}, "pending", expires, {}, {}};
  authz a{s.nextID(), account, "a.internal", false, false, "pending", expires, {}};
  std::vector<std::string> ids{o.id, a.id};
  for (const char* typ : {"http-01", "dns-01"}) {
    challenge c{s.nextID(), a.id, typ, "token", "pending", {}, {}};
    a.chals.push_back(c.id);
    ids.push_back(c.id);
    s.challenges_.emplace(c.id, std::move(c));
  }
  o.authzs.push_back(a.id);
  if (issued) {
    o.certID = s.nextID();
    o.status = "valid";
    ids.push_back(o.certID);
    // Only a PEM opening line: it fills an entry in chains_ but does not parse as a certificate.
    s.chains_.emplace(o.certID, "-----BEGIN CERTIFICATE-----\n");
  }
  // Moved in only now, as the lines above still read a.id and add to a.chals.
  s.authzs_.emplace(a.id, std::move(a));
  s.keepOrder(std::move(o));
  return ids;
}

void ServerPeer::Sweep(Server& s, base::Time now) {
  std::lock_guard lock(s.mu_);
  s.sweep(now);
}

std::vector<size_t> ServerPeer::Objects(Server& s) {
  std::lock_guard lock(s.mu_);
  return {s.orders_.size(), s.authzs_.size(), s.challenges_.size(), s.chains_.size()};
}

std::string ServerPeer::ChallengeStatus(Server& s, const std::string& id) {
  std::lock_guard lock(s.mu_);
  auto it = s.challenges_.find(id);
  return it == s.challenges_.end() ? "" : it->second.status;
}

namespace testing {

// "RSA2048" gives a 2048-bit RSA key; a kind without that prefix is passed to OpenSSL as a curve
// name, such as "P-256". An RSA kind with no digits after it throws from stoi.
Key NewKey(std::string_view kind) {
  Key k;
  if (kind.starts_with("RSA")) {
    k.pkey.reset(EVP_RSA_gen(static_cast<unsigned>(std::stoi(std::string(kind.substr(3))))));
  } else {
    k.pkey.reset(EVP_EC_gen(std::string(kind).c_str()));
  }
  if (!k.pkey) throw std::runtime_error("no key of kind " + std::string(kind));
  k.alg = jose::Algorithm(k.pkey.get()).value();
  k.jwk = jose::PublicJWK(k.pkey.get()).value();
  return k;
}

std::string Sign(const Key& k, const jose::Header& h, std::string_view payload) {
  return jose::SignFlattened(k.pkey.get(), h, payload).value();
}

jose::Header HeaderFor(const Key& k, const std::string& base, std::string_view path, std::string nonce,
                       std::string kid) {
  jose::Header h;
  h.alg = k.alg;
  // ACME names the signer either by its whole public key, as for a new account, or by its account
  // URL, never by both.
  if (kid.empty()) {
    h.jwk.text = k.jwk;
  } else {
    h.kid = std::move(kid);
  }
  h.nonce = std::move(nonce);
  h.url = base + std::string(path);
  return h;
}

HTTPResponse Driver::Do(std::string method, std::string target, std::string body, std::string contentType) {
  HTTPRequest r;
  r.method = std::move(method);
  r.target = std::move(target);
  if (r.method == "POST") r.headers.emplace_back("Content-Type", std::move(contentType));
  r.body = std::move(body);
  r.remoteAddr = "127.0.0.1:40000";
  return send_(r);
}

// The connection sits behind a shared pointer, so copies of the returned function use the same one
// and can replace it. Nothing locks it: calls must not overlap.
Transport OverHTTP(std::string addr) {
  auto conn = std::make_shared<std::unique_ptr<testsupport::Client>>();
  return [addr = std::move(addr), conn](const HTTPRequest& r) {
    testsupport::Headers headers(r.headers.begin(), r.headers.end());
    bool body = r.method == "POST";
    // A kept connection the listener has closed meanwhile is opened again,
    // once; a new one that gets no answer is not asked twice.
    for (;;) {
      bool reused = *conn && (*conn)->connected();
      if (!reused) *conn = std::make_unique<testsupport::Client>(addr);
      testsupport::Response got = (*conn)->Do(r.method, r.target, headers, r.body, body);
      if (got.status == 0) {
        conn->reset();
        // The reset makes reused false on the next pass, so a second silence ends the loop.
        if (reused) continue;
        break;
      }
      HTTPResponse w;
      w.status = got.status;
      w.headers.assign(got.headers.begin(), got.headers.end());
      w.body = std::move(got.body);
      return w;
    }
    HTTPResponse none;
    // Status 0 stands for no answer at all, so a caller can tell it from an HTTP error.
    none.status = 0;
    return none;
  };
}

std::string Driver::Nonce() { return std::string(Do("HEAD", "/new-nonce").Get("Replay-Nonce")); }

HTTPResponse Driver::Post(const Key& k, std::string_view path, std::string_view payload,
                          const std::string& kid) {
  // Nonce() runs while the arguments are built, so a HEAD request is finished before this POST is
  // sent.
  return Do("POST", std::string(path), Sign(k, HeaderFor(k, base_, path, Nonce(), kid), payload));
}

std::string Driver::Register(const Key& k, std::string_view payload) {
  HTTPResponse w = Post(k, "/new-account", payload);
  // 201 is a new account and 200 one that already exists for the key; both carry its URL in
  // Location.
  if (w.status != 200 && w.status != 201) return "";
  return std::string(w.Get("Location"));
}

Harness::Harness(Options opts) {
  if (opts.BaseURL.empty()) opts.BaseURL = kBase;
  if (!opts.Issuer) opts.Issuer = std::make_shared<RefusingIssuer>();
  opts.Now = [this] { return clock.Now(); };
  opts.Logf = [this](std::string_view line) {
    std::lock_guard lock(mu_);
    logs_.emplace_back(line);
    logged_.notify_all();
  };
  std::string base = opts.BaseURL;
  // Paths begin with a slash, so one kept here would be doubled in the signed url. The copy is
  // taken before opts is moved into the server.
  if (base.ends_with('/')) base.pop_back();
  server_ = Server::New(std::move(opts)).value();
  driver_ = std::make_unique<Driver>(*server_, base);
}

Account Harness::NewAccount(std::string_view kind) {
  Account a{NewKey(kind), ""};
  a.kid = d().Register(a.key);
  // This does not stop the test: the account is returned with an empty kid, and its later requests
  // are signed with the key embedded.
  if (a.kid.empty()) ADD_FAILURE() << "the account was not made";
  return a;
}

HTTPResponse Harness::As(const Account& a, std::string_view pathOrURL, std::string_view payload) {
  std::string_view path = pathOrURL;
  // Post puts the base in front again when it signs, so base + "/x" and "/x" end up as the same
  // request.
  if (path.starts_with(d().base())) path.remove_prefix(d().base().size());
  return d().Post(a.key, path, payload, a.kid);
}

HTTPResponse Harness::Order(const Account& a, const std::vector<std::string>& names) {
  std::string ids;
  for (const std::string& n : names) {
    ids += (ids.empty() ? "" : ",") + std::string(R"({"type":"dns","value":)") + jsonio::Encode(n).value() +
           "}";
  }
  return As(a, "/new-order", R"({"identifiers":[)" + ids + "]}");
}

// Polls by the real clock, not the harness's, every 5 ms for up to a minute. On running out of
// time it returns the last view, still "pending", so callers must check the status.
AuthzView Harness::Settled(const Account& a, const std::string& url) {
  auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  AuthzView v;
  do {
    v = Read<AuthzView>(As(a, url, ""));
    if (v.status != "pending") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } while (std::chrono::steady_clock::now() < until);
  return v;
}

void Responder::Set(const std::string& token, std::string body) {
  std::lock_guard lock(mu_);
  bodies_[token] = std::move(body);
}

std::vector<std::string> Responder::Hosts() {
  std::lock_guard lock(mu_);
  return hosts_;
}

HTTPGetter Responder::Getter() {
  return [this](const Task&, std::string host, std::string token, Fetched done) {
    base::Result<std::string> got = base::Error::New("no answer");
    {
      std::lock_guard lock(mu_);
      // The host is noted even when no body is set for the token and the fetch fails.
      hosts_.push_back(host);
      if (auto it = bodies_.find(token); it != bodies_.end()) got = it->second;
    }
    // Called after the lock is released, so what done starts may use this Responder again without
    // deadlock.
    done(std::move(got));
  };
}

std::string KeyAuthorization(const Account& a, const std::string& token) {
  return token + "." + jose::Thumbprint(a.key.pkey.get()).value();
}

std::vector<std::string> Harness::Logs() {
  std::lock_guard lock(mu_);
  return logs_;
}

bool Harness::WaitLog(std::string_view part) {
  std::unique_lock lock(mu_);
  // The lines already logged are searched first, so one that came before the call counts too.
  // False means a minute passed without a match.
  return logged_.wait_for(lock, std::chrono::minutes(1), [&] {
    for (const auto& l : logs_) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  });
}

}  // namespace testing
}  // namespace acmeserver
