// acme.order: a certificate from a registered account's ACME provider for
// the names, answered by http-01 or dns-01, kept in the store like an
// imported one with source "acme", so that the renewal run renews it and
// the acme-live index points the admin site at it.
#include "tools/acme/order.h"

#include <algorithm>

#include <fmt/format.h>

#include "acme/client/problem.h"
#include "acme/renewal/index.h"
#include "acme/renewal/wiring.h"
#include "pki/authority.h"
#include "pki/checks.h"
#include "pki/lock.h"

namespace tools::acme {

namespace {

constexpr std::string_view kTool = "acme.order";

acmerenewal::orderArgs orderArgsOf(const acmeArgs& a) {
  return acmerenewal::orderArgs{.Name = a.Name,
                                .Provider = a.Provider,
                                .Names = a.Names,
                                .Challenge = a.Challenge,
                                .DNSProvider = a.DNSProvider,
                                .Purpose = a.Purpose};
}

acmerenewal::orderDeps orderDepsOf(const Certs& c) {
  const certcore::certDeps& cd = c.cd();
  return acmerenewal::orderDeps{.available = acmerenewal::acmeAvailable(cd.acme, cd.store),
                                .store = cd.store,
                                .accounts = cd.acme.accounts,
                                .webroot = cd.acme.webroot,
                                .dns = cd.acme.dns,
                                .configNote = cd.acme.configNote};
}

}  // namespace

std::pair<plan, acmerenewal::orderRecord> planOrder(const Certs& c, const acmeArgs& a) {
  auto [ap, r] = acmerenewal::planOrder(orderDepsOf(c), orderArgsOf(a));
  plan p = certcore::fromACME(std::move(ap));
  // How the call was sent is said before anything the engine found.
  if (a.DryRun == a.Confirm) {
    p.blockers.insert(p.blockers.begin(), Finding{std::string(kDryOrConfirmID), std::string(kDryOrConfirm)});
  }
  return {std::move(p), std::move(r)};
}

base::Result<ACMEOrderReply> order(const Certs& c, const mcp::Context* ctx, const acmeArgs& a) {
  const certcore::certDeps& cd = c.cd();
  auto [p, rec] = planOrder(c, a);
  if (!p.blockers.empty()) {
    if (a.DryRun && !a.Confirm) return p.refusal();
    return c.refuse(ctx, kTool, a.Name, p);
  }
  ACMEOrderReply out;
  out.Agent = c.reporter();
  out.DryRun = a.DryRun;
  out.Would = p.would;
  out.Warnings = p.warnings;
  if (a.DryRun) {
    out.Served = acmerenewal::servedNote(rec.names, cd.ownNames(), false);
    return out;
  }

  // Every failure up to the store's rename leaves nothing made on this
  // machine, and says so; after it, what fails is a warning beside the
  // certificate.
  auto held = pki::Lock(cd.acme.accounts.Dir, cd.acmeLockWait);
  if (!held) return base::Unchanged(held.error());
  auto [again, settled] = planOrder(c, a);
  if (!again.blockers.empty()) return c.refuse(ctx, kTool, a.Name, again);
  auto key = pki::NewServiceKey();
  if (!key) return base::Unchanged(key.error());
  auto s = acmerenewal::solver(certcore::solverDepsOf(cd), a.Challenge, a.DNSProvider);
  if (!s) return base::Unchanged(s.error());

  const auto limit = deadline::Context::WithTimeout(deadline::Context(), kOrderLimit);
  acmecert::OrderRequest q{.Directory = settled.account.Directory,
                           .AccountKey = settled.key,
                           .AccountURI = settled.account.URI,
                           .Names = settled.names,
                           .Key = *key,
                           .Solver = *s};
  if (c.d().logf) q.Logf = c.d().logf;
  auto issued = cd.acme.client.Obtain(limit, q);
  if (!issued) {
    auto err =
        base::Unchanged(base::Error::Wrap(fmt::format("ordering from {}: {}", settled.account.Directory,
                                                      acmecert::Problem(issued.error()).Line),
                                          {issued.error()}));
    c.journal(ctx, kTool, a.Name, "failed", err, "");
    return err;
  }

  certstore::Meta meta{.Purpose = pki::kPurposeServer, .Source = "acme", .Created = c.now()};
  meta.ACME = certstore::ACME{.Account = settled.account.Name,
                              .Provider = settled.account.Provider,
                              .Directory = settled.account.Directory,
                              .Challenge = a.Challenge,
                              .DNSProvider = a.DNSProvider,
                              .Names = settled.names};
  base::Made made;
  auto kept = cd.store.Add(a.Name, issued->Leaf, issued->Chain, meta, *key, made);
  if (!kept) {
    // The provider issued it, but it is not kept here: a repeat orders
    // another.
    base::Error err = base::Unchanged(kept.error());
    c.journal(ctx, kTool, a.Name, "failed", err, "");
    return err;
  }
  if (auto err = certcore::syncACMEIndex(c)) {
    made.Warn(
        base::kIndex,
        base::Fail(
            "the index the admin site reads could not be written: {}; {}", base::Cause(err),
            base::Remedy(err, "the next order, renewal or delete of an ACME certificate writes it again")));
  }
  c.journalDone(ctx, kTool, a.Name, made,
                fmt::format("provider={} sha256={} ", settled.account.Provider, pki::Fingerprint(issued->Leaf)));
  for (auto& w : WarningsOf(made)) out.Warnings.push_back(std::move(w));
  auto pool = c.trustedPool();
  out.Certificate = c.info(pool.first, c.installationRoot(), *kept);
  out.Served = acmerenewal::servedNote(settled.names, cd.ownNames(), true);
  return out;
}

}  // namespace tools::acme
