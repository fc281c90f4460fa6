// An ACME authority's answers as the client reads them: the directory,
// nonces, the account, the order and its authorizations, problems, and the
// certificate chain. The first input byte picks the operation (terms,
// registration, or ordering a certificate for two names); the rest is the
// authority's answers in the order the client asks, separated by lines
// "--": each a status line, header lines, a blank line and the body. The
// context is cancelled from the start, so a retry or a poll ends the
// operation instead of waiting.
#include <cstdint>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "acme/client/client.h"
#include "acme/client/problem.h"
#include "fuzz/support.h"
#include "internal/fsutil/files.h"
#include "pki/material.h"

namespace {

class Answers : public acmecert::HTTP {
 public:
  explicit Answers(std::string_view in) : pieces_(in, "\n--\n") {}

  base::Result<libcurl::Response> Do(const deadline::Context&, const libcurl::Request&) override {
    std::string_view piece;
    if (!pieces_.Next(piece)) return base::Error::New("no more answers");
    libcurl::Response r;
    size_t end = piece.find("\n\n");
    std::string_view head = piece.substr(0, end);
    if (end != std::string_view::npos) r.body = std::string(piece.substr(end + 2));
    fuzz::Pieces lines(head, "\n");
    std::string_view line;
    lines.Next(line);
    long status = 0;
    for (char c : line.substr(0, 3)) status = status * 10 + (c >= '0' && c <= '9' ? c - '0' : 0);
    r.status = status;
    while (lines.Next(line)) {
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(line.substr(colon + 1)));
    }
    return r;
  }

 private:
  fuzz::Pieces pieces_;
};

// Answers every challenge at once.
class Solver : public acmecert::Solver {
 public:
  base::Error CleanUp(const deadline::Context&, const std::string&, const std::string&,
                      const std::string&) override {
    return {};
  }
  base::Error Present(const deadline::Context&, const std::string&, const std::string& token,
                      const std::string&) override {
    if (!acmecert::tokenOK(token)) return base::Error::New("bad token");
    return {};
  }
  std::string Type() const override { return "http-01"; }
};

// The certificate's key is fixed (fuzz/data), so the seeds can carry a
// chain for it.
pki::Key certificateKey() {
  auto bytes = fsutil::ReadFile(QV_FUZZ_DATA "/acme-cert.key");
  fuzz::Check(static_cast<bool>(bytes), "the certificate key is readable");
  auto k = pki::ParseKeyPEM(*bytes);
  fuzz::Check(static_cast<bool>(k), "the certificate key reads");
  return *k;
}

pki::Key newKey() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  fuzz::Check(k != nullptr, "a key is made");
  return pki::Key::Adopt(ossl::EVPPKeyPtr(k));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const pki::Key account = newKey();
  static const pki::Key certKey = certificateKey();
  if (size < 1) return 0;
  acmecert::Client c;
  c.HTTP = std::make_shared<Answers>(fuzz::Text(data + 1, size - 1));
  auto ctx = deadline::Context::WithCancel(deadline::Context());
  ctx.Cancel();
  const std::string dir = "https://ca.test/directory";
  switch (data[0] % 3) {
    case 0:
      (void)c.TermsOf(ctx, dir);
      break;
    case 1: {
      acmecert::Registration r;
      r.Directory = dir;
      r.Key = account;
      r.Email = "ops@example.com";
      r.AgreeTerms = true;
      (void)c.Register(ctx, r);
      break;
    }
    default: {
      acmecert::OrderRequest q;
      q.Directory = dir;
      q.AccountKey = account;
      q.AccountURI = "https://ca.test/account/1";
      q.Names = {"host.example", "*.example"};
      q.Key = certKey;
      q.Solver = std::make_shared<Solver>();
      auto issued = c.Obtain(ctx, q);
      if (!issued) (void)acmecert::Problem(issued.error());
      break;
    }
  }
  return 0;
}
