// The ACME server's requests, each to a fresh server whose validations
// fail at once (nothing leaves the process): the first input byte picks how
// the rest is sent (its high bit makes the server require an external
// account binding, for 0 and 1).
//   0: a raw request: "METHOD TARGET", header lines, a blank line, the body;
//      the body is also read as a JWK.
//   1: the first line is a path, the rest a payload the harness signs with
//      a fixed key's JWK and a fresh nonce (so the fuzzer reaches what the
//      routes do with a payload, past the signature).
//   2: the same signed with the key id of the key's account; "ACCT" in the
//      path stands for the account's own path.
//   3: the same after an order for two names was made: "ORDER", "AUTHZ",
//      "CHALL" and "FINAL" in the path stand for its paths (a finalization
//      reads the certificate request in the payload).
#include <cstdint>
#include <string>

#include "acme/server/server.h"
#include "acme/server/testing/client.h"
#include "fuzz/support.h"

namespace {

using acmeserver::testing::Harness;
using acmeserver::testing::Key;

const Key& key() {
  static const Key k = acmeserver::testing::NewKey("P-256");
  return k;
}

acmeserver::HTTPRequest raw(std::string_view in) {
  acmeserver::HTTPRequest r;
  r.remoteAddr = "127.0.0.1:40000";
  fuzz::Pieces lines(in, "\n");
  std::string_view line;
  if (lines.Next(line)) {
    size_t sp = line.find(' ');
    r.method = std::string(line.substr(0, sp));
    if (sp != std::string_view::npos) r.target = std::string(line.substr(sp + 1));
  }
  while (lines.Next(line) && !line.empty()) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(line.substr(colon + 1)));
  }
  size_t at = in.find("\n\n");
  if (at != std::string_view::npos) r.body = std::string(in.substr(at + 2));
  r.bodyTooLarge = r.body.size() > acmeserver::kMaxBody;
  return r;
}

void replaceAll(std::string& s, std::string_view mark, const std::string& with) {
  for (size_t at = s.find(mark); at != std::string::npos; at = s.find(mark, at + with.size())) {
    s.replace(at, mark.size(), with);
  }
}

// The path of a URL under the harness's base.
std::string under(Harness& h, const std::string& url) {
  const std::string& base = h.d().base();
  return url.rfind(base, 0) == 0 ? url.substr(base.size()) : url;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view in = fuzz::Text(data + 1, size - 1);
  int mode = (data[0] & 0x7f) % 4;
  acmeserver::Options opts;
  if ((data[0] & 0x80) != 0 && mode < 2) {
    opts.EAB.emplace("kid-1", base::Secret("0123456789abcdef0123456789abcdef"));
  }
  opts.TermsOfService = "https://ca.test/terms";
  opts.HTTPGet = [](const acmeserver::Task&, std::string, std::string, acmeserver::Fetched done) {
    done(base::Error::New("no answer"));
  };
  opts.LookupTXT = [](const acmeserver::Task&, std::string, acmeserver::TXTFound done) {
    done(base::Error::New("no answer"));
  };
  Harness h(std::move(opts));
  if (mode == 0) {
    auto req = raw(in);
    auto resp = h.server().ServeHTTP(req);
    fuzz::Check(resp.status >= 200 && resp.status < 600, "an answer has an HTTP status");
    (void)acmeserver::parseJWK(req.body);
    return 0;
  }
  size_t nl = in.find('\n');
  std::string path(in.substr(0, nl));
  std::string payload(nl == std::string_view::npos ? "" : in.substr(nl + 1));
  std::string kid;
  if (mode == 2) {
    kid = h.d().Register(key(), R"({"termsOfServiceAgreed":true})");
    fuzz::Check(!kid.empty(), "the fixed key registers");
    replaceAll(path, "ACCT", under(h, kid));
  }
  if (mode == 3) {
    auto acct = h.NewAccount();
    fuzz::Check(!acct.kid.empty(), "an account is made");
    auto made = h.Order(acct, {"host.example", "*.example"});
    auto order = acmeserver::testing::Read<acmeserver::testing::OrderView>(made);
    fuzz::Check(!order.authorizations.empty(), "an order is made");
    replaceAll(path, "ACCT", under(h, acct.kid));
    replaceAll(path, "ORDER", under(h, std::string(made.Get("Location"))));
    replaceAll(path, "FINAL", under(h, order.finalize));
    replaceAll(path, "AUTHZ", under(h, order.authorizations.front()));
    if (path.find("CHALL") != std::string::npos) {
      auto authz = acmeserver::testing::Read<acmeserver::testing::AuthzView>(
          h.As(acct, order.authorizations.front(), ""));
      replaceAll(path, "CHALL", authz.challenges.empty() ? "" : under(h, authz.challenges.front().url));
    }
    auto resp = h.As(acct, path, payload);
    fuzz::Check(resp.status >= 200 && resp.status < 600, "an answer has an HTTP status");
    return 0;
  }
  auto resp = h.d().Post(key(), path, payload, kid);
  fuzz::Check(resp.status >= 200 && resp.status < 600, "an answer has an HTTP status");
  return 0;
}
