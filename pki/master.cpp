/*
 * Turns a fleet master's certificate request into a CA certificate signed by the installation's
 * root. The signing step first runs the planning step, which opens the authority and then checks
 * the root key's presence, the name, the request and the root's remaining validity, stopping at
 * the first refusal. Only a complete plan leads to root.key being read and used. The plan hands
 * over everything signing needs except the key and the random source. Refusals carry an ID next to
 * their text, so callers can tell them from plain errors.
 */
#include "pki/master.h"

#include <cerrno>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/fsutil/files.h"
#include "internal/ossl/ossl.h"
#include "pki/authority.h"
#include "pki/checks.h"
#include "pki/pem.h"

namespace pki {

namespace {

constexpr auto kHour = std::chrono::hours(1);
constexpr auto kDay = std::chrono::hours(24);

// The reason is formatted once and copied before it is moved away, so the payload's Reason and the
// error's own text are the same string.
template <class... Args>
base::Error refuseMaster(std::string id, fmt::format_string<Args...> f, Args&&... args) {
  std::string reason = fmt::format(f, std::forward<Args>(args)...);
  std::string text = reason;
  return base::Error::WithPayload(MasterRefusal{std::move(id), std::move(reason)}, std::move(text));
}

base::Error noRootKey(const std::string& dir) {
  return refuseMaster(
      "root-key-absent",
      "the root key is not on this machine; bring {} back to {} (mode 0600) to sign a master's "
      "intermediate -- it signs only intermediates -- and take it off again afterwards",
      "root.key", dir);
}

bool nameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

CSR CSR::Adopt(ossl::X509ReqPtr r) {
  CSR c;
  c.r_ = std::shared_ptr<X509_REQ>(std::move(r));
  return c;
}

Key CSR::PublicKey() const { return r_ ? Key::Share(X509_REQ_get0_pubkey(r_.get())) : Key(); }

// The length is tested first, so the front() and back() calls below never meet an empty name.
// "fleet-1" passes, "a_b" fails in the character loop and "ab-" fails at the last test.
base::Error CheckMasterName(std::string_view name) {
  if (name.empty() || name.size() > kMaxMasterName) {
    return refuseMaster("bad-master", "master: a name of 1 to {} characters is needed ({} were sent)",
                        kMaxMasterName, name.size());
  }
  for (char c : name) {
    if (!nameChar(c)) {
      return refuseMaster("bad-master", "master: {} is not a host name; only letters, digits and '-'",
                          base::QuoteN(name, 80));
    }
  }
  if (name.front() == '-' || name.back() == '-')
    return refuseMaster("bad-master", "master: {} starts or ends with '-'", base::QuoteN(name, 80));
  return {};
}

base::Result<CSR> ParseMasterCSR(std::string_view pem) {
  ossl::ClearErrorOnReturn guard;
  if (pem.size() > kMaxMasterCSR) {
    return refuseMaster("bad-csr", "csr_pem: {} bytes is more than {}; a certificate request is far smaller",
                        pem.size(), kMaxMasterCSR);
  }
  std::string_view rest;
  auto block = NextPEMBlock(pem, &rest);
  if (!block) return refuseMaster("bad-csr", "csr_pem: no PEM block; send the request as PEM text");
  if (block->type != "CERTIFICATE REQUEST") {
    return refuseMaster("bad-csr", "csr_pem: a {} block is not a certificate request",
                        base::QuoteN(block->type, 40));
  }
  if (!block->headers.empty())
    return refuseMaster("bad-csr", "csr_pem: the PEM block has headers; a certificate request has none");
  if (!base::TrimSpace(rest).empty()) {
    return refuseMaster("bad-csr",
                        "csr_pem: something follows the request; send one request and nothing else");
  }
  const auto* p = reinterpret_cast<const unsigned char*>(block->bytes.data());
  ossl::X509ReqPtr req(d2i_X509_REQ(nullptr, &p, static_cast<long>(block->bytes.size())));
  if (!req) {
    std::string why = ossl::TakeError();
    return refuseMaster("bad-csr", "csr_pem: not a certificate request: {}",
                        why.empty() ? "it cannot be decoded" : why);
  }
  // d2i_X509_REQ moves p past what it consumed. Stopping short of the end means extra bytes inside
  // the block, which the check on rest cannot see.
  if (p != reinterpret_cast<const unsigned char*>(block->bytes.data()) + block->bytes.size())
    return refuseMaster("bad-csr", "csr_pem: not a certificate request: trailing data after the request");
  EVP_PKEY* pub = X509_REQ_get0_pubkey(req.get());
  if (pub == nullptr) {
    return refuseMaster("bad-csr", "csr_pem: not a certificate request: its key cannot be read: {}",
                        ossl::TakeError());
  }
  // Verifying the request with the key inside it shows that the sender holds the private key;
  // without this, a certificate could be signed for somebody else's public key.
  if (X509_REQ_verify(req.get(), pub) != 1) {
    std::string why = ossl::TakeError();
    return refuseMaster("bad-csr", "csr_pem: the request's signature does not verify: {}",
                        why.empty() ? "it was not made by the request's key" : why);
  }
  const std::string key = KeyDescription(pub);
  if (key != "ECDSA P-256" && key != "ECDSA P-384") {
    return refuseMaster("bad-csr",
                        "csr_pem: the request's key is {}; a master's key must be ECDSA P-256 or P-384", key);
  }
  return CSR::Adopt(std::move(req));
}

base::Result<MasterPlan> PlanMasterIntermediate(const std::string& dir, MasterRequest req) {
  if (req.Now.IsZero()) req.Now = base::Time::Now();
  auto a = Open(dir);
  if (!a.ok()) {
    if (a.error().Is(ErrNoAuthority)) {
      return refuseMaster(
          "no-authority",
          "{}; cert.authority_ensure makes one, and only its root signs a master's intermediate",
          a.error().Text());
    }
    return refuseMaster("no-authority", "{}", a.error().Text());
  }
  if (!a->RootKeyPresent) return noRootKey(dir);
  if (auto err = CheckMasterName(req.Name)) return err;
  auto csr = ParseMasterCSR(req.CSRPEM);
  if (!csr.ok()) return csr.error();
  const base::Time rootEnd = NotAfter(a->Root);
  // With 29 days left this refuses, and with exactly 30 it goes on. A root that has already ended
  // gives a negative difference and is refused here too.
  if (rootEnd.Sub(req.Now) < kMasterRootDaysLeft * kDay) {
    return refuseMaster("root-ending",
                        "the installation's root ends on {}, within {} days; a master's intermediate is not "
                        "signed from a root about to end",
                        base::FormatRFC3339(rootEnd), kMasterRootDaysLeft);
  }
  MasterPlan plan;
  plan.Name = req.Name;
  plan.Subject.Organization = SubjectOf(a->Root).Organization;
  plan.Subject.OrganizationalUnit = {"master"};
  plan.Subject.CommonName = "Quorvane fleet master " + req.Name;
  // The intermediate must not outlast its issuer. With 400 days left on the root it ends with the
  // root; with 7000 left it gets its full 1825 days.
  plan.NotAfter = std::min(req.Now.Add(kMasterDays * kDay), rootEnd);
  plan.Root = a->Root;
  plan.Request = *csr;
  plan.Now = req.Now;
  return plan;
}

base::Result<std::pair<Cert, MasterPlan>> SignMasterIntermediate(const std::string& dir, MasterRequest req) {
  // The plan works on its own copy of req, so a Now left at zero is filled in only there. The
  // template below therefore takes its times from plan->Now.
  auto plan = PlanMasterIntermediate(dir, req);
  if (!plan.ok()) return plan.error();
  auto rootKey = readKey(fsutil::Join(dir, "root.key"));
  if (!rootKey.ok()) {
    // Taken away between the plan and the signing.
    if (rootKey.error().Errno() == ENOENT) return noRootKey(dir);
    return rootKey.error();
  }
  // The key is read again after the plan opened the authority, so the file may have been replaced
  // since then.
  if (!KeyMatches(plan->Root, *rootKey)) {
    return base::Error::New(fmt::format("the authority in {} is inconsistent: {} does not belong to {}", dir,
                                        "root.key", "root.crt"));
  }
  // The shared intermediate profile: a CA with an explicit path length of 0,
  // so what the master signs can only be end-entity certificates.
  CertTemplate t = intermediateTemplate(plan->Subject, plan->Now.Add(-kHour), plan->NotAfter);
  // Only the public key is taken from the request. The subject it asks for is ignored; the one
  // signed comes from the plan.
  auto cert = sign(req.Rand, t, plan->Root, plan->Request.PublicKey(), *rootKey);
  if (!cert.ok()) return cert.error();
  return std::pair<Cert, MasterPlan>{*cert, *plan};
}

}  // namespace pki
