// The ACME server's requests, each to a fresh server: the first input
// byte picks how the rest is sent (its high bit makes the server require an
// external account binding, except for 2).
//   0: a raw request: "METHOD TARGET", header lines, a blank line, the body;
//      the body is also read as a JWK.
//   1: the first line is a path, the rest a payload the harness signs with
//      a fixed key's JWK and a fresh nonce (so the fuzzer reaches what the
//      routes do with a payload, past the signature).
//   2: the same signed with the key id of the key's account; "ACCT" in the
//      path stands for the account's own path.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view in = fuzz::Text(data + 1, size - 1);
  int mode = (data[0] & 0x7f) % 3;
  acmeserver::Options opts;
  if ((data[0] & 0x80) != 0 && mode != 2)
    opts.EAB.emplace("kid-1", base::Secret("0123456789abcdef0123456789abcdef"));
  opts.TermsOfService = "https://ca.test/terms";
  Harness h(std::move(opts));
  switch (mode) {
    case 0: {
      auto req = raw(in);
      auto resp = h.server().ServeHTTP(req);
      fuzz::Check(resp.status >= 200 && resp.status < 600, "an answer has an HTTP status");
      (void)acmeserver::parseJWK(req.body);
      break;
    }
    case 1:
    case 2: {
      size_t nl = in.find('\n');
      std::string path(in.substr(0, nl));
      std::string payload(nl == std::string_view::npos ? "" : in.substr(nl + 1));
      std::string kid;
      if (mode == 2) {
        kid = h.d().Register(key(), R"({"termsOfServiceAgreed":true})");
        fuzz::Check(!kid.empty(), "the fixed key registers");
        std::string own = kid.substr(h.d().base().size());
        for (size_t at = path.find("ACCT"); at != std::string::npos;
             at = path.find("ACCT", at + own.size())) {
          path.replace(at, 4, own);
        }
      }
      auto resp = h.d().Post(key(), path, payload, kid);
      fuzz::Check(resp.status >= 200 && resp.status < 600, "an answer has an HTTP status");
      break;
    }
  }
  return 0;
}
