/*
 * Carries out three operations against an ACME directory, each over a session of its own: reading
 * the terms, registering an account and obtaining a certificate. An order runs through fixed
 * stages: post the names, have the caller's Solver answer the open authorizations one after
 * another, poll until the order is ready, send the certificate request, poll until it is valid,
 * then fetch the PEM chain and pass it to chainOf. The small structs are the JSON bodies of these
 * exchanges. Request URLs come from the directory or from earlier answers, so discover must
 * succeed before s.dir() is read.
 */
#include "acme/client/client.h"

#include <fmt/format.h>

#include "acme/client/session.h"
#include "acme/jose/base64url.h"
#include "acme/jose/jwk.h"
#include "acme/jose/jws.h"
#include "internal/base/log.h"
#include "internal/jsonio/decode.h"
#include "internal/jsonio/encode.h"
#include "pki/checks.h"
#include "pki/pem.h"

namespace acmecert {

// Register returns this after reading the directory and before any account request goes out.
const base::Error ErrNeedsEAB = base::Error::New(
    "this provider needs external account binding: send eab_kid and eab_hmac from the account on its site");

namespace {

using namespace std::chrono_literals;

// How long a solver's clean-up may take, whatever is left of the order's
// own time.
constexpr auto kCleanUpTime = 30s;

struct identifier {
  std::string Type;
  std::string Value;
  static constexpr auto json_fields() {
    return std::tuple{jsonio::F("type", &identifier::Type), jsonio::F("value", &identifier::Value)};
  }
};

struct newAccount {
  std::vector<std::string> Contact;
  // Three states: unset when the directory publishes no terms, otherwise the caller's own
  // AgreeTerms, true or false.
  std::optional<bool> TermsOfServiceAgreed;
  // Register fills its text with the finished JWS from jose::MACFlattened; without an EAB key id
  // it stays empty.
  jsonio::Verbatim ExternalAccountBinding;
  bool OnlyReturnExisting = false;
  static constexpr auto json_fields() {
    using jsonio::F;
    using jsonio::kSkipEmpty;
    return std::tuple{F("contact", &newAccount::Contact, kSkipEmpty),
                      F("termsOfServiceAgreed", &newAccount::TermsOfServiceAgreed, kSkipEmpty),
                      F("externalAccountBinding", &newAccount::ExternalAccountBinding, kSkipEmpty),
                      F("onlyReturnExisting", &newAccount::OnlyReturnExisting, kSkipEmpty)};
  }
};

struct newOrder {
  std::vector<identifier> Identifiers;
  static constexpr auto json_fields() { return std::tuple{jsonio::F("identifiers", &newOrder::Identifiers)}; }
};

struct finalizeReq {
  std::string CSR;
  static constexpr auto json_fields() { return std::tuple{jsonio::F("csr", &finalizeReq::CSR)}; }
};

// The status steers waitOrder and Obtain; the other fields are URLs for the next steps. The
// order's own URL is not among them: Obtain takes it from the Location header of the answer to the
// new order.
struct order {
  std::string Status;
  std::vector<std::string> Authorizations;
  std::string Finalize;
  std::string Certificate;
  static constexpr auto json_fields() {
    using jsonio::F;
    return std::tuple{F("status", &order::Status), F("authorizations", &order::Authorizations),
                      F("finalize", &order::Finalize), F("certificate", &order::Certificate)};
  }
};

struct problemBrief {
  std::string Type;
  std::string Detail;
  static constexpr auto json_fields() {
    return std::tuple{jsonio::F("type", &problemBrief::Type), jsonio::F("detail", &problemBrief::Detail)};
  }
};

struct challenge {
  std::string Type;
  std::string URL;
  std::string Token;
  std::string Status;
  // Unset when the CA's answer holds no error for this challenge; challengeErrors passes over such
  // entries.
  std::optional<problemBrief> Error;
  static constexpr auto json_fields() {
    using jsonio::F;
    return std::tuple{F("type", &challenge::Type), F("url", &challenge::URL), F("token", &challenge::Token),
                      F("status", &challenge::Status), F("error", &challenge::Error)};
  }
};

struct authorization {
  std::string Status;
  identifier Identifier;
  std::vector<challenge> Challenges;
  // A wildcard arrives as its base name plus this flag: *.example.org is example.org with true.
  bool Wildcard = false;
  static constexpr auto json_fields() {
    using jsonio::F;
    return std::tuple{F("status", &authorization::Status), F("identifier", &authorization::Identifier),
                      F("challenges", &authorization::Challenges), F("wildcard", &authorization::Wildcard)};
  }
};

// The what argument only tells the reader of the error which document failed, as in "the CA's
// order does not read: ...".
template <class T>
base::Result<T> decodeAnswer(const libcurl::Response& r, std::string_view what) {
  T out;
  if (auto err = jsonio::Decode(r.body, out))
    return base::Fail("the CA's {} does not read: {}", what, err.Text());
  return out;
}

void logf(const LogFunc& f, const std::string& line) {
  // An empty LogFunc means no lines are wanted, and calling an empty std::function would throw.
  if (f) f(line);
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

// What the authority said about the challenges of a failed authorization.
std::string challengeErrors(const authorization& a) {
  // A dns-01 challenge whose error type is kErrorPrefix followed by dns, with the detail "no
  // record", gives "dns-01: no record (dns)"; further ones follow after "; ". When no challenge
  // carries an error the status has to serve, as in "the authorization is expired".
  std::string out;
  for (const auto& c : a.Challenges) {
    if (!c.Error) continue;
    if (!out.empty()) out += "; ";
    std::string_view t = c.Error->Type;
    if (t.starts_with(kErrorPrefix)) t.remove_prefix(kErrorPrefix.size());
    out += fmt::format("{}: {} ({})", c.Type, c.Error->Detail, t);
  }
  return out.empty() ? "the authorization is " + a.Status : out;
}

// Polls the authorization until it is valid. Pending and processing mean another round; a
// different status ends the wait with the name and the CA's reasons. Rounds are not counted, so an
// authorization that never settles is stopped only by an error from fetch or Sleep.
base::Result<authorization> waitAuthorization(const deadline::Context& ctx, session& s,
                                              const std::string& url) {
  for (;;) {
    auto resp = s.fetch(ctx, url);
    if (!resp) return resp.error();
    auto a = decodeAnswer<authorization>(*resp, "authorization");
    if (!a) return a.error();
    if (a->Status == "valid") return a;
    if (a->Status != "pending" && a->Status != "processing") {
      return AuthorizationError(a->Identifier.Value, challengeErrors(*a));
    }
    if (auto e = ctx.Sleep(pollDelay(*resp, std::chrono::system_clock::now()))) return e;
  }
}

// Polls the order until it is in one of the wanted states; a failed order
// ends the wait.
base::Result<order> waitOrder(const deadline::Context& ctx, session& s, const std::string& url, order o,
                              std::initializer_list<std::string_view> wanted, libcurl::Response last) {
  for (;;) {
    // The wanted states are tested before the first sleep, so an order that is already there
    // returns at once and without a request.
    for (auto w : wanted) {
      if (o.Status == w) return o;
    }
    // Ready counts as still under way: when only valid is wanted, an order that still reads ready
    // after finalizing is polled again. Invalid or an unknown status is an error.
    if (o.Status != "pending" && o.Status != "processing" && o.Status != "ready") return OrderError(o.Status);
    if (auto e = ctx.Sleep(pollDelay(last, std::chrono::system_clock::now()))) return e;
    auto resp = s.fetch(ctx, url);
    if (!resp) return resp.error();
    auto next = decodeAnswer<order>(*resp, "order");
    if (!next) return next.error();
    o = std::move(*next);
    // last has to move on together with the order, since the next delay is worked out from it.
    last = std::move(*resp);
  }
}

// Brings one authorization to valid: choose the challenge of the solver's type, put its answer in
// place, tell the CA to look, and wait. An empty error means success.
base::Error authorize(const deadline::Context& ctx, session& s, const std::string& url,
                      const OrderRequest& q) {
  auto resp = s.fetch(ctx, url);
  if (!resp) return resp.error();
  auto a = decodeAnswer<authorization>(*resp, "authorization");
  if (!a) return a.error();
  // A CA may reuse an earlier validation; then there is nothing to present and the solver is not
  // touched.
  if (a->Status == "valid") return {};
  Solver& solver = *q.Solver;
  const std::string type = solver.Type();
  const challenge* chosen = nullptr;
  std::vector<std::string> offered;
  for (const auto& c : a->Challenges) {
    offered.push_back(c.Type);
    // chosen points into a->Challenges, so that vector must not be changed or moved from while the
    // function runs.
    if (c.Type == type) chosen = &c;
  }
  if (chosen == nullptr) {
    return base::Fail("the CA offers {} for {}, not {}", joined(offered), a->Identifier.Value, type);
  }
  std::string domain = a->Wildcard ? "*." + a->Identifier.Value : a->Identifier.Value;
  auto thumb = jose::Thumbprint(q.AccountKey.get());
  if (!thumb) return thumb.error();
  // Token, a dot and the account key's thumbprint: this ties the answer to the account. It has to
  // be the key the session signs with, or the CA would compute a different value.
  const std::string keyAuth = chosen->Token + "." + *thumb;
  // A failed Present returns before guard exists, so CleanUp runs only after a Present that
  // succeeded.
  if (auto err = solver.Present(ctx, domain, chosen->Token, keyAuth)) {
    return base::Fail("{} for {}: putting the answer in place: {}", type, domain, base::Cause(err));
  }
  // The answer comes away however the rest goes, with time of its own: an
  // order that ran out of time must still not leave it behind.
  struct cleanUp {
    // These refer to q or to locals declared before guard. Locals are destroyed in reverse order,
    // so they are still alive when the destructor runs.
    Solver& solver;
    const std::string& type;
    const std::string& domain;
    const std::string& token;
    const std::string& keyAuth;
    const LogFunc& log;
    // Runs on each return below, once the return value is made, so the answer stays up for the
    // whole wait. A failure here is only logged and does not change the result.
    ~cleanUp() {
      // The parent is a new context, not ctx, so an expired order still leaves the solver its 30
      // seconds.
      auto fresh = deadline::Context::WithTimeout(deadline::Context(), kCleanUpTime);
      if (auto err = solver.CleanUp(fresh, domain, token, keyAuth)) {
        logf(log, fmt::format("{} for {}: cleaning up: {}", type, domain, err.Text()));
      }
    }
  } guard{solver, type, domain, chosen->Token, keyAuth, q.Logf};
  logf(q.Logf, fmt::format("{} for {}: answer in place; asking the CA to look", type, domain));
  // The empty object tells the CA that the answer is ready, so it must follow Present; sent
  // earlier, the CA could look and find nothing.
  auto accepted = s.post(ctx, chosen->URL, "{}");
  if (!accepted) return accepted.error();
  auto done = waitAuthorization(ctx, s, url);
  return done.error();
}

}  // namespace

std::shared_ptr<acmecert::HTTP> Client::http() const { return HTTP ? HTTP : NewHTTP(); }

// Needs no account key: the session is made from the directory URL alone, and discovery is its
// only step.
base::Result<Terms> Client::TermsOf(const deadline::Context& ctx, const std::string& url) const {
  session s(http(), url);
  if (auto err = s.discover(ctx)) return err;
  return Terms{s.dir().Meta.TermsOfService, s.dir().Meta.ExternalAccountRequired};
}

base::Result<Registered> Client::Register(const deadline::Context& ctx, const Registration& r) const {
  session s(http(), r.Directory, r.Key);
  if (auto err = s.discover(ctx)) return base::Fail("the directory {}: {}", r.Directory, base::Cause(err));
  // A reference into the session, filled by discover; s must outlive it.
  const directory& d = s.dir();
  if (d.Meta.ExternalAccountRequired && r.EABKeyID.empty()) return ErrNeedsEAB;

  newAccount acct;
  if (!r.Email.empty()) acct.Contact.push_back("mailto:" + r.Email);
  if (!d.Meta.TermsOfService.empty()) acct.TermsOfServiceAgreed = r.AgreeTerms;
  if (!r.EABKeyID.empty()) {
    auto jwk = jose::PublicJWK(r.Key.get());
    if (!jwk) return jwk.error();
    // The inner JWS wraps the account's public key and is signed with the MAC key, which proves to
    // the CA that the holder of the outside account wants this key bound to it. Its url has to
    // equal that of the outer request; the nonce stays empty because only the outer request
    // carries one.
    jose::Header h{.alg = "HS256", .jwk = {}, .kid = r.EABKeyID, .nonce = "", .url = d.NewAccount};
    auto eab = jose::MACFlattened(r.EABMACKey.view(), h, *jwk);
    if (!eab) return eab.error();
    acct.ExternalAccountBinding.text = std::move(*eab);
  }
  auto payload = jsonio::Encode(acct);
  if (!payload) return payload.error();
  // Both account requests pass true, unlike the other posts: the session was made without an
  // account URL, so there is none to sign under yet.
  auto resp = s.post(ctx, d.NewAccount, *payload, true);
  if (!resp) return resp.error();
  if (resp->status == 200) {
    // The key has an account already: look it up by the key instead.
    newAccount lookup;
    lookup.OnlyReturnExisting = true;
    auto again = jsonio::Encode(lookup);
    if (!again) return again.error();
    // This answer replaces the first one, so the Location read below belongs to the lookup.
    resp = s.post(ctx, d.NewAccount, *again, true);
    if (!resp) return resp.error();
  }
  std::string location = resp->Header("Location");
  if (location.empty()) return base::Error::New("the CA did not say where the account is (no Location)");
  return Registered{location, d.Meta.TermsOfService};
}

// q.Solver must be set unless the CA already holds the authorizations valid, since authorize
// dereferences it. The first error ends the order, and no later stage is tried.
base::Result<Issued> Client::Obtain(const deadline::Context& ctx, const OrderRequest& q) const {
  session s(http(), q.Directory, q.AccountKey, q.AccountURI);
  newOrder req;
  for (const auto& n : q.Names) req.Identifiers.push_back({isIP(n) ? "ip" : "dns", n});
  auto payload = jsonio::Encode(req);
  if (!payload) return payload.error();
  if (auto err = s.discover(ctx)) return err;
  auto resp = s.post(ctx, s.dir().NewOrder, *payload);
  if (!resp) return resp.error();
  const std::string orderURL = resp->Header("Location");
  if (orderURL.empty()) return base::Error::New("the CA did not say where the order is (no Location)");
  auto o = decodeAnswer<order>(*resp, "order");
  if (!o) return o.error();
  logf(q.Logf, fmt::format("order {}: {} for {}", orderURL, o->Status, joined(q.Names)));

  // One at a time: authorize returns only after its clean-up, so an answer is gone before the next
  // is put in place. That matters for example.org and *.example.org, which share one DNS record
  // name.
  for (const auto& authz : o->Authorizations) {
    if (auto err = authorize(ctx, s, authz, q)) return err;
  }
  // The order in o dates from before the authorizations, so its status is out of date; fetch it
  // again before waiting on it.
  auto fresh = s.fetch(ctx, orderURL);
  if (!fresh) return fresh.error();
  auto current = decodeAnswer<order>(*fresh, "order");
  if (!current) return current.error();
  // Valid is accepted too: such an order has its certificate already, and the finalize step below
  // is skipped.
  auto ready = waitOrder(ctx, s, orderURL, std::move(*current), {"ready", "valid"}, *fresh);
  if (!ready) return ready.error();

  auto csr = makeCSR(q.Key, q.Names);
  if (!csr) return csr.error();
  order finished = *ready;
  if (finished.Status == "ready") {
    auto fin = jsonio::Encode(finalizeReq{jose::Base64URL(*csr)});
    if (!fin) return fin.error();
    auto answer = s.post(ctx, ready->Finalize, *fin);
    if (!answer) return answer.error();
    auto after = decodeAnswer<order>(*answer, "order");
    if (!after) return after.error();
    // The answer to finalizing may still say processing, so polling goes on at the order's URL,
    // starting from this answer.
    auto valid = waitOrder(ctx, s, orderURL, std::move(*after), {"valid"}, *answer);
    if (!valid) return valid.error();
    finished = std::move(*valid);
  }
  if (finished.Certificate.empty()) return base::Error::New("the CA's valid order names no certificate");
  auto cert = s.fetch(ctx, finished.Certificate, "application/pem-certificate-chain");
  if (!cert) return cert.error();
  std::vector<std::string> der;
  std::string_view rest = cert->body;
  // NextPEMBlock moves rest past the block it returns, which is what ends the loop. Blocks of
  // other types are skipped; if no certificate is found, der stays empty and chainOf reports it.
  while (auto block = pki::NextPEMBlock(rest, &rest)) {
    if (block->type == "CERTIFICATE") der.push_back(std::move(block->bytes));
  }
  auto issued = chainOf(der, q.Key, q.Names);
  if (!issued) return issued.error();
  // chainOf sees only certificates, so the order's URL is added here.
  issued->OrderURL = orderURL;
  logf(q.Logf, fmt::format("order {}: certificate {} until {}", orderURL, pki::Fingerprint(issued->Leaf),
                           base::FormatRFC3339(pki::NotAfter(issued->Leaf))));
  return issued;
}

}  // namespace acmecert
