#include "acme/renewal/run.h"

#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "acme/client/problem.h"
#include "acme/renewal/index.h"
#include "acme/renewal/order.h"
#include "internal/fsutil/write.h"
#include "pki/authority.h"
#include "pki/certrenew/certrenew.h"
#include "pki/checks.h"
#include "pki/lock.h"
#include "pki/rollover.h"

namespace acmerenewal {

namespace {

// One order or renewed entry may take this long with the CA.
constexpr std::chrono::seconds kObtainLimit{300};

base::Time now(const renewDeps& d) { return d.now ? d.now() : base::Time::Now(); }

void logf(const renewDeps& d, const std::string& line) {
  if (d.logf) d.logf(line);
}

// A lock wait that ends with the call's deadline.
std::chrono::milliseconds lockWait(const deadline::Context& ctx) {
  return ctx.Left(std::chrono::duration_cast<std::chrono::milliseconds>(pki::kLockWait));
}

void recordFailure(const renewDeps& d, const std::string& name, const certstore::Meta& meta,
                   ACMERenewal& row) {
  base::Made made;
  if (auto err = d.store.SetMeta(name, meta, made)) row.Error += "; recording this failed: " + err.Text();
  for (const auto& w : made.Warnings) row.Error += "; recording this failed: " + w.Text();
}

std::pair<ACMERenewal, bool> renewOneACME(const deadline::Context& ctx, const renewDeps& d,
                                          const std::string& reason, const certstore::Entry& e) {
  certstore::ACME block = *e.Meta.ACME;
  ACMERenewal row{.Entry = e.Name, .Reason = reason, .PreviousSHA256 = pki::Fingerprint(e.Leaf)};
  auto key = d.store.Key(e.Name);
  if (!key) {
    row.Action = "failed";
    row.Error = "its key: " + key.error().Text();
    return {row, false};
  }
  auto issued = obtainAgain(ctx, d, *key, block);
  base::Time t = now(d);
  certstore::Meta meta = e.Meta;
  if (issued) {
    block.LastAttempt = {};
    block.LastError.clear();
    block.FallbackSince = {};
    meta.ACME = block;
    meta.Renewed = t;
    base::Made made;
    auto kept = d.store.Replace(e.Name, issued->Leaf, issued->Chain, meta, made);
    if (!kept) {
      row.Action = "failed";
      row.Error = "keeping the renewed certificate: " + kept.error().Text();
      return {row, false};
    }
    row.Action = "renewed";
    if (!made.Warnings.empty()) row.Warning = made.Warnings.front().Text();
    row.SHA256 = pki::Fingerprint(issued->Leaf);
    row.NotAfter = base::ReplyTimeSeconds(pki::NotAfter(issued->Leaf));
    logf(d, fmt::format("host: certificates: acme renewal of {}: renewed sha256={}", e.Name, row.SHA256));
    return {row, true};
  }

  row.Error = issued.error().Text();
  block.LastAttempt = t;
  block.LastError = boundedNote(row.Error);
  meta.ACME = block;
  logf(d, fmt::format("host: certificates: acme renewal of {} failed: {}", e.Name, block.LastError));
  row.SHA256 = pki::Fingerprint(e.Leaf);
  base::Time end = pki::NotAfter(e.Leaf);
  row.NotAfter = base::ReplyTimeSeconds(end);
  auto left = end.Sub(t);
  auto window = fallbackWindow(e.Leaf);
  if (!block.FallbackSince.IsZero() && left > window) {
    row.Action = "fallback";
    row.Error += "; the installation authority's certificate it holds since " +
                 base::ReplyTimeSeconds(block.FallbackSince) + " is kept";
    recordFailure(d, e.Name, meta, row);
    return {row, false};
  }
  if (block.FallbackSince.IsZero() && left > window) {
    row.Action = "failed";
    row.Error += fmt::format(
        "; the certificate is kept, and the installation authority's takes its place from {} if this goes on",
        base::ReplyTimeSeconds(end.Add(-window)));
    recordFailure(d, e.Name, meta, row);
    return {row, false};
  }
  return fallBack(ctx, d, *key, e, std::move(meta), std::move(row));
}

struct entryResult {
  ACMERenewal row{};
  std::optional<certstore::Snapshot> snapshot{};
  bool changed = false;
};

entryResult renewACMEEntry(const deadline::Context& ctx, const renewDeps& d, const certstore::Entry& e,
                           bool asked) {
  auto [due, reason] = acmeDue(now(d), asked, e);
  if (!due) {
    return {ACMERenewal{.Entry = e.Name,
                        .Action = "kept",
                        .Reason = reason,
                        .SHA256 = pki::Fingerprint(e.Leaf),
                        .NotAfter = base::ReplyTimeSeconds(pki::NotAfter(e.Leaf))}};
  }
  auto snap = d.store.Snapshot(e.Name);
  if (!snap) {
    return {ACMERenewal{.Entry = e.Name,
                        .Action = "failed",
                        .Reason = reason,
                        .Error = "keeping a copy first: " + snap.error().Text()}};
  }
  auto [row, changed] = renewOneACME(ctx, d, reason, e);
  return {std::move(row), std::move(*snap), changed};
}

}  // namespace

base::Result<acmecert::Issued> obtainAgain(const deadline::Context& ctx, const renewDeps& d,
                                           const pki::Key& key, const certstore::ACME& block) {
  auto acct = d.accounts.Get(block.Account);
  if (!acct) return acct.error();
  auto s = solver(d.solvers, block.Challenge, block.DNSProvider);
  if (!s) return s.error();
  // A wait the order cannot survive would only spend the CA's allowance of
  // failed validations.
  if (block.Challenge == "dns-01") {
    if (auto err = propagationCheck(d.solvers.dns, block.Names, block.DNSProvider)) return err;
  }
  auto limited = deadline::Context::WithTimeout(ctx, kObtainLimit);
  acmecert::OrderRequest q{.Directory = acct->first.Directory,
                           .AccountKey = acct->second,
                           .AccountURI = acct->first.URI,
                           .Names = block.Names,
                           .Key = key,
                           .Solver = *s};
  if (d.logf) q.Logf = [&d](const std::string& line) { d.logf(line); };
  auto issued = d.client.Obtain(limited, q);
  if (!issued) return base::Error::New(acmecert::Problem(issued.error()).Line);
  return issued;
}

std::pair<ACMERenewal, bool> fallBack(const deadline::Context& ctx, const renewDeps& d, const pki::Key& key,
                                      const certstore::Entry& e, certstore::Meta meta, ACMERenewal row) {
  auto fail = [&](const std::string& why) {
    row.Action = "failed";
    row.Error += "; no fallback: " + why + "; the certificate it has is kept";
    recordFailure(d, e.Name, meta, row);
    return std::pair{row, false};
  };
  certstore::ACME& block = *meta.ACME;
  // The authority signs for names only; an entry naming nothing keeps what
  // it has rather than getting a certificate for no name.
  if (block.Names.empty()) return fail("the entry names nothing");

  // Opened as every change of the authority opens it: what a crash of an
  // earlier change left (a rollover stopped half-way sets it aside) is
  // settled before it is read.
  installca::Config open;
  open.AuthorityDir = d.authorityDir;
  open.Store = d.store;
  open.PublicDir = d.publicDir;
  open.RevocationDir = d.revocationDir;
  auto held = certrenew::OpenForChange(open, lockWait(ctx));
  if (!held) return fail(held.error().Text());
  auto ca = pki::Open(d.authorityDir);
  if (!ca) return fail("the installation authority: " + ca.error().Text());
  base::Time t = now(d);
  std::string cn = block.Names.front();
  if (cn.starts_with("*.")) cn.erase(0, 2);
  auto leaf = ca->Issue(pki::IssueRequest{.CommonName = cn,
                                          .Names = block.Names,
                                          .Purpose = pki::kPurposeServer,
                                          .PublicKey = key,
                                          .CRLBase = d.crlBase,
                                          .Now = t});
  if (!leaf) return fail("issuing from the installation authority: " + leaf.error().Text());
  if (block.FallbackSince.IsZero()) block.FallbackSince = t;
  meta.Renewed = t;
  base::Made made;
  auto kept = d.store.Replace(e.Name, *leaf, ca->ChainAt(t), meta, made);
  if (!kept) return fail("keeping the authority's certificate: " + kept.error().Text());

  row.Action = "fallback";
  if (!made.Warnings.empty()) row.Warning = made.Warnings.front().Text();
  row.SHA256 = pki::Fingerprint(*leaf);
  row.NotAfter = base::ReplyTimeSeconds(pki::NotAfter(*leaf));
  logf(d, fmt::format("host: certificates: acme renewal of {}: fell back to the installation authority's "
                      "certificate sha256={}",
                      e.Name, row.SHA256));
  return {row, true};
}

base::Result<acmeRun> runACMERenewals(const deadline::Context& ctx, const renewDeps& d,
                                      const std::string& name, bool force) {
  if (d.acmeDir.empty()) return acmeRun{};
  auto held = pki::Lock(d.accounts.Dir, lockWait(ctx));
  if (!held) return held.error();
  auto entries = acmeEntries(d.store, name);
  if (!entries) return entries.error();

  acmeRun run;
  std::vector<std::string> changed;
  std::map<std::string, certstore::Snapshot> snapshots;
  for (const auto& e : *entries) {
    entryResult r = renewACMEEntry(ctx, d, e, force);
    if (r.changed) {
      snapshots[e.Name] = std::move(*r.snapshot);
      changed.push_back(e.Name);
    }
    if (auto n = acmeNotice(r.row)) run.notices.push_back(std::move(*n));
    run.rows.push_back(std::move(r.row));
  }
  if (!changed.empty()) {
    if (d.runner != nullptr) {
      run.reloads = certrenew::ReloadChanged(certrenew::Deps{.store = d.store, .usage = d.usage}, changed,
                                             *d.runner, d.fromTool, snapshots, run.made);
    }
    if (auto err = syncACMEIndex(d.liveDir, d.store)) {
      run.notices.push_back(pki::Warned(base::kIndex, "the index the admin site reads: " + err.Text()));
    }
  }
  return run;
}

}  // namespace acmerenewal
