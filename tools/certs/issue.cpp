// cert.issue: a certificate from the installation's authority for names this
// machine or its network serves, with a new key made here, kept in the store
// as the authority's so the renewals pick it up. The first plan takes no
// lock; the deed plans again under the authority lock, so two calls for one
// name cannot both store it.
#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/base/made.h"
#include "pki/authority.h"
#include "pki/certrenew/certrenew.h"
#include "pki/checks.h"
#include "pki/names.h"
#include "tools/certs/renewal.h"

namespace tools::certs {

namespace {

constexpr std::string_view kTool = "cert.issue";
constexpr auto kIssueLife = std::chrono::hours(24 * pki::kServiceLifetimeDays);

void checkNames(certcore::plan& p, const std::vector<std::string>& names) {
  if (names.empty() || names.size() > certcore::kMaxIssueNames) {
    p.block("bad-names", "names: send 1 to {} names ({} were sent)", certcore::kMaxIssueNames, names.size());
    return;
  }
  for (const auto& n : names) {
    if (auto err = pki::CheckIssueName(n)) p.blockers.push_back({"bad-names", err.Text()});
  }
}

}  // namespace

std::pair<certcore::plan, std::optional<pki::Authority>> planIssue(const certcore::Certs& c,
                                                                   const certcore::p2Args& a) {
  certcore::plan p;
  certcore::dryOrConfirm(p, a);
  if (auto err = c.cd().store.Available()) {
    p.offered = false;
    p.blockers.push_back({"not-offered", err.Text()});
    return {std::move(p), std::nullopt};
  }
  acmerenewal::checkNewStoreName(p, c.cd().store, a.Name);
  const auto& purposes = pki::Purposes();
  if (std::find(purposes.begin(), purposes.end(), a.Purpose) == purposes.end()) {
    p.block("bad-purpose", "purpose {} is not one of {}", base::QuoteN(a.Purpose, 20),
            fmt::join(purposes, ", "));
  }
  checkNames(p, a.Names);

  auto authority = pki::Open(c.cd().authorityDir);
  if (!authority) {
    p.block("no-authority", "{}; cert.authority_ensure makes one", authority.error().Text());
    return {std::move(p), std::nullopt};
  }
  const base::Time now = c.now();
  const std::string inter = pki::CommonName(authority->Intermediate);
  if (!(now < pki::NotAfter(authority->Intermediate))) {
    p.block("intermediate-ended", "the intermediate {} has ended; roll it over first", inter);
  }
  p.would = fmt::format(
      "issue {} for {} from {} with a new ECDSA P-256 key, until {} at the latest, naming its revocation "
      "list, and keep it with its key (0600) in {}; it is renewed with the authority's own",
      a.Name, fmt::join(a.Names, ", "), inter, Stamp(now.Add(kIssueLife)), c.cd().store.Dir);
  return {std::move(p), std::move(*authority)};
}

base::Result<CertIssueReply> issue(const certcore::Certs& c, const mcp::Context* ctx,
                                   const certcore::p2Args& a) {
  auto [first, _] = planIssue(c, a);
  if (!first.blockers.empty()) {
    if (a.DryRun && !a.Confirm) return first.refusal();
    return c.refuse(ctx, kTool, a.Name, first);
  }
  CertIssueReply reply{.Agent = c.reporter(), .DryRun = a.DryRun, .Would = first.would};
  if (a.DryRun) return reply;

  // Every failure up to the store's rename leaves nothing made, and says
  // so; after it, what fails is a warning beside the certificate.
  // Locked, and what a crash left settled, before the authority is read
  // again.
  auto held = certrenew::OpenForChange(ensureConfig(c), c.cd().authorityLockWait);
  if (!held) return held.error();
  auto [p, authority] = planIssue(c, a);
  if (!p.blockers.empty()) return c.refuse(ctx, kTool, a.Name, p);

  auto key = pki::NewServiceKey();
  if (!key) return base::Unchanged(key.error());
  const base::Time now = c.now();
  auto leaf = authority->Issue(pki::IssueRequest{.CommonName = a.Names.front(),
                                                 .Names = a.Names,
                                                 .Purpose = a.Purpose,
                                                 .PublicKey = *key,
                                                 .CRLBase = c.cd().crlBase(),
                                                 .Now = now});
  if (!leaf) {
    base::Error err = base::Unchanged(leaf.error());
    c.journal(ctx, kTool, a.Name, "failed", err, "");
    return err;
  }
  certstore::Meta meta{.Purpose = a.Purpose, .Source = "authority", .Created = now};
  base::Made made;
  auto entry = c.cd().store.Add(a.Name, *leaf, authority->ChainAt(now), meta, *key, made);
  if (!entry) {
    base::Error err = base::Unchanged(entry.error());
    c.journal(ctx, kTool, a.Name, "failed", err, "");
    return err;
  }
  c.journalDone(ctx, kTool, a.Name, made, fmt::format("sha256={} ", pki::Fingerprint(*leaf)));
  reply.Certificate = c.info(c.trustedPool().first, authority->Root, *entry);
  reply.Warnings = WarningsOf(made);
  return reply;
}

}  // namespace tools::certs
