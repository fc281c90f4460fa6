#include "acme/renewal/run.h"

#include <chrono>
#include <set>
#include <tuple>

#include <fmt/format.h>
#include <fmt/ranges.h>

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

// The authority as every change of it and of the store's certificates
// opens it (certrenew::OpenForChange): what a crash of an earlier change
// left is settled before anything is read.
installca::Config authorityOf(const renewDeps& d) {
  installca::Config open;
  open.AuthorityDir = d.authorityDir;
  open.Store = d.store;
  open.PublicDir = d.publicDir;
  open.RevocationDir = d.revocationDir;
  return open;
}

certrenew::Deps engineOf(const renewDeps& d) { return certrenew::Deps{.store = d.store, .usage = d.usage}; }

// Under the authority lock, just before a certificate for the entry's key
// is kept or issued: cert.revoke records under that lock, not the ACME
// lock, so a revocation recorded while the provider was asked shows here.
// meta, when given (what is still written for the entry), then carries
// the mark the settle under the lock gives it, so that write does not
// take the mark away.
base::Error revokedMeanwhile(const renewDeps& d, const certstore::Entry& e, certstore::Meta* meta) {
  auto revoked = ReadRevocations(d.revocationDir);
  if (!revoked) return revoked.error();
  const revocation::Entry* by = revoked->By(e);
  if (by == nullptr) return {};
  if (meta != nullptr) meta->Revoked = by->RevokedAt;
  return base::Fail("it was revoked meanwhile: {}", RevokedBecause(*by, e));
}

// The entry's new certificate, kept as every replacement of a certificate a
// service uses is: under the authority lock, its reload owed recorded
// first. The error says nothing was changed.
base::Error keepGuarded(const deadline::Context& ctx, const renewDeps& d, const certstore::Entry& e,
                        const pki::Cert& leaf, const std::vector<pki::Cert>& chain,
                        const certstore::Meta& meta, base::Made& made) {
  auto held = certrenew::OpenForChange(authorityOf(d), lockWait(ctx));
  if (!held) return held.error();
  if (auto err = revokedMeanwhile(d, e, nullptr)) return err;
  auto kept = certrenew::Replace(engineOf(d), *held, e.Name, leaf, chain, meta, made);
  return kept ? base::Error() : kept.error();
}

void recordFailure(const renewDeps& d, const std::string& name, const certstore::Meta& meta, ACMERenewal& row,
                   base::Made& made) {
  if (auto err = d.store.SetMeta(name, meta, made)) row.Error += "; recording this failed: " + err.Text();
}

std::pair<ACMERenewal, bool> renewOneACME(const deadline::Context& ctx, const renewDeps& d,
                                          const std::string& reason, const certstore::Entry& e,
                                          base::Made& made) {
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
    if (auto err = keepGuarded(ctx, d, e, issued->Leaf, issued->Chain, meta, made)) {
      row.Action = "failed";
      row.Error = "keeping the renewed certificate: " + err.Text();
      return {row, false};
    }
    row.Action = "renewed";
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
    recordFailure(d, e.Name, meta, row, made);
    return {row, false};
  }
  if (block.FallbackSince.IsZero() && left > window) {
    row.Action = "failed";
    row.Error += fmt::format(
        "; the certificate is kept, and the installation authority's takes its place from {} if this goes on",
        base::ReplyTimeSeconds(end.Add(-window)));
    recordFailure(d, e.Name, meta, row, made);
    return {row, false};
  }
  return fallBack(ctx, d, *key, e, std::move(meta), std::move(row), made);
}

struct entryResult {
  ACMERenewal row{};
  bool changed = false;
  // What renewing it made and could not do after (a flush), said of it.
  base::Made made{};
};

entryResult renewACMEEntry(const deadline::Context& ctx, const renewDeps& d, const certstore::Entry& e,
                           const Revocations& revoked, bool asked) {
  auto [due, reason] = acmeDue(now(d), asked, e, revoked);
  if (!due) {
    return {ACMERenewal{.Entry = e.Name,
                        .Action = "kept",
                        .Reason = reason,
                        .SHA256 = pki::Fingerprint(e.Leaf),
                        .NotAfter = base::ReplyTimeSeconds(pki::NotAfter(e.Leaf))}};
  }
  // Its files must read before the provider is asked: the copy the
  // replacement keeps is taken from them.
  auto snap = d.store.Snapshot(e.Name);
  if (!snap) {
    return {ACMERenewal{.Entry = e.Name,
                        .Action = "failed",
                        .Reason = reason,
                        .Error = "keeping a copy first: " + snap.error().Text()}};
  }
  entryResult r;
  std::tie(r.row, r.changed) = renewOneACME(ctx, d, reason, e, r.made);
  return r;
}

// The entry's record merged into the run's, each warning said of the entry.
void mergeEntry(base::Made& run, const std::string& name, base::Made entry) {
  for (auto& c : entry.Changes) run.Change(std::move(c));
  for (auto& w : entry.Warnings) run.Warn(w.ID, base::Fail("{}: {}", name, base::Cause(w.Err)));
}

// Whether the store's journal holds a reload owed; one that cannot be read
// may, and the run's reloads say why.
bool reloadsOwed(const certstore::Store& store) {
  auto owed = store.OwedReloads();
  return !owed || !owed->empty();
}

// The reloads of what the run changed, and of whatever else the store's
// journal owes, under the authority lock as every run that finishes them.
// Gives the entries put back, as a service could not load the new files.
std::set<std::string> reloadChanged(const deadline::Context& ctx, const renewDeps& d,
                                    const std::vector<std::string>& changed, acmeRun& run) {
  const std::string what = changed.empty()
                               ? std::string("the services owed a reload")
                               : fmt::format("the services that use {}", fmt::join(changed, ", "));
  auto notAsked = [&](const base::Error& why) {
    run.made.Warn(base::kUnfinished,
                  base::Fail("{}; {} were not asked to load the new certificates: {}", base::Cause(why), what,
                             base::Remedy(why, "the next renewal (cert.renew or the daily job) asks them")));
  };
  auto held = certrenew::OpenForChange(authorityOf(d), lockWait(ctx));
  if (!held) {
    notAsked(held.error());
    return {};
  }
  const std::set<std::string> fresh(changed.begin(), changed.end());
  auto owed = certrenew::FinishOwedReloads(engineOf(d), *d.runner, d.fromTool, run.made, fresh);
  if (!owed) {
    notAsked(owed.error());
    return {};
  }
  run.reloads = std::move(owed->outcomes);
  run.notes = std::move(owed->dropped);
  for (const auto& [name, why] : owed->waiting) {
    run.made.Warn(base::kUnfinished,
                  base::Fail("{}; the services that use {} are asked once it is settled, by the next renewal "
                             "(cert.renew or the daily job)",
                             why, name));
  }
  return std::move(owed->putBack);
}

// The rows of the entries put back: they hold their previous certificate
// again (as the store has it now), and say so; the "put-back" warning
// says what to do.
void markPutBack(const certstore::Store& store, const std::set<std::string>& back,
                 std::vector<ACMERenewal>& rows) {
  for (auto& row : rows) {
    if (back.count(row.Entry) == 0 || (row.Action != "renewed" && row.Action != "fallback")) continue;
    row.Action = std::string(certrenew::kPutBackAction);
    row.Reason += certrenew::kPutBackReason;
    auto now = store.Get(row.Entry);
    if (!now) continue;
    row.SHA256 = pki::Fingerprint(now->Leaf);
    row.NotAfter = base::ReplyTimeSeconds(pki::NotAfter(now->Leaf));
  }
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
                                      const certstore::Entry& e, certstore::Meta meta, ACMERenewal row,
                                      base::Made& made) {
  auto fail = [&](const std::string& why) {
    row.Action = "failed";
    row.Error += "; no fallback: " + why + "; the certificate it has is kept";
    recordFailure(d, e.Name, meta, row, made);
    return std::pair{row, false};
  };
  certstore::ACME& block = *meta.ACME;
  // The authority signs for names only; an entry naming nothing keeps what
  // it has rather than getting a certificate for no name.
  if (block.Names.empty()) return fail("the entry names nothing");

  // Opened as every change of the authority opens it: what a crash of an
  // earlier change left (a rollover stopped half-way sets it aside) is
  // settled before it is read.
  auto held = certrenew::OpenForChange(authorityOf(d), lockWait(ctx));
  if (!held) return fail(held.error().Text());
  if (auto err = revokedMeanwhile(d, e, &meta)) return fail(err.Text());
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
  auto kept = certrenew::Replace(engineOf(d), *held, e.Name, *leaf, ca->ChainAt(t), meta, made);
  if (!kept) return fail("keeping the authority's certificate: " + kept.error().Text());

  row.Action = "fallback";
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
  // Read before any entry is looked at, as the authority's planner reads
  // it: a record that cannot be read lets no renewal through.
  auto revoked = ReadRevocations(d.revocationDir);
  if (!revoked) {
    return base::Fail(
        "{}; no ACME certificate is renewed while it cannot be read, as none could be known "
        "not to be revoked",
        base::Cause(revoked.error()));
  }

  acmeRun run;
  std::vector<std::string> changed;
  for (const auto& e : *entries) {
    entryResult r = renewACMEEntry(ctx, d, e, *revoked, force);
    if (r.changed) changed.push_back(e.Name);
    mergeEntry(run.made, e.Name, std::move(r.made));
    run.rows.push_back(std::move(r.row));
  }
  // Each replacement recorded its reload owed before it was made: what was
  // changed here is reloaded from those records, as a crash would have had
  // the next run do, together with anything an interrupted run owed.
  if (d.runner != nullptr && (!changed.empty() || reloadsOwed(d.store))) {
    markPutBack(d.store, reloadChanged(ctx, d, changed, run), run.rows);
  }
  // Said of each row as it ends: a fallback put back holds no fallback.
  for (const auto& row : run.rows) {
    if (auto n = acmeNotice(row)) run.notices.push_back(std::move(*n));
  }
  if (!changed.empty()) {
    if (auto err = syncACMEIndex(d.liveDir, d.store, d.revocationDir)) {
      run.made.Warn(base::kIndex,
                    base::Fail("the index the admin site reads: {}; {}", base::Cause(err),
                               base::Remedy(err,
                                            "the next order, renewal or delete of an ACME certificate "
                                            "writes it again")));
    }
  }
  return run;
}

}  // namespace acmerenewal
