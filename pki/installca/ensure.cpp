#include <optional>

#include <fmt/format.h>

#include "internal/base/log.h"
#include "internal/base/text.h"
#include "pki/checks.h"
#include "pki/devicetrust/installer.h"
#include "pki/installca/installca.h"

namespace installca {

namespace {

const std::string& firstOf(const std::string& a, const std::string& b) { return a.empty() ? b : a; }

base::Result<pki::Authority> settleAuthority(Report& r, const Config& c, const Plan& p) {
  std::optional<pki::Authority> a = p.Authority;
  if (a) r.Root = pki::Describe(a->Root, c.Now);
  if (p.PutBack) {
    pki::Settled settled;
    if (base::Error err = pki::Settle(c.AuthorityDir, &settled))
      return base::Fail("putting back the authority an interrupted rollover set aside: {}", base::Cause(err));
    if (settled.PutBack) {
      r.Recovered = true;
      r.Made.Change("put back the authority an interrupted rollover set aside");
    }
    auto reopened = pki::Open(c.AuthorityDir);
    if (!reopened.ok()) return reopened.error();
    a = std::move(*reopened);
    r.Root = pki::Describe(a->Root, c.Now);
  }
  if (p.Create) {
    auto made = pki::Create(c.AuthorityDir, firstOf(c.FQDN, c.Hostname), c.Rand, c.Now, r.Made);
    if (!made.ok()) return made.error();
    r.Created = true;
    a = std::move(*made);
    r.Root = pki::Describe(a->Root, c.Now);
  }
  if (p.Rollover) {
    const pki::Cert previous = a->Intermediate;
    auto next = pki::Rollover(*a, c.Rand, c.Now, r.Made);
    if (!next.ok()) return base::Fail("rolling the intermediate over: {}", base::Cause(next.error()));
    a = std::move(*next);
    r.Rollover = RolloverResult{pki::Describe(previous, c.Now), pki::Describe(a->Intermediate, c.Now),
                                p.Rollover->OverlapUntil, p.RolloverReason};
  }
  if (!p.Prune.empty()) {
    // After a rollover this finds nothing: the rollover already left the
    // intermediates past their overlap behind.
    std::vector<std::string> removed;
    base::Error err = pki::Prune(*a, c.Now, &removed, r.Made);
    r.Pruned.insert(r.Pruned.end(), removed.begin(), removed.end());
    if (err) return base::Fail("dropping retired intermediates: {}", base::Cause(err));
    auto reopened = pki::Open(c.AuthorityDir);
    if (!reopened.ok()) return reopened.error();
    a = std::move(*reopened);
  }
  // A crash inside an earlier Prune can leave ca-chain.pem naming an
  // intermediate that is gone.
  bool rewritten = false;
  if (base::Error err = pki::RepairChain(*a, c.Now, &rewritten, r.Made))
    return base::Fail("rewriting the authority's ca-chain.pem: {}", base::Cause(err));
  return std::move(*a);
}

// An existing entry keeps its key; a new one gets a new P-256 key.
base::Result<pki::Key> serviceKey(const std::string& entry, bool exists, const Config& c) {
  if (exists) return c.Store.Key(entry);
  return pki::NewServiceKey(c.Rand);
}

base::Result<ServiceResult> carryOut(const pki::Authority& a, const std::vector<std::string>& names,
                                     const Config& c, const Step& s, base::Made& made) {
  ServiceResult out{s.Service, s.Entry, s.Action, s.Reason, {}, "", ""};
  if (s.Action == "kept") {
    out.NotAfter = pki::NotAfter(s.Current());
    out.SHA256 = pki::Fingerprint(s.Current());
    return out;
  }
  auto key = serviceKey(s.Entry, s.exists, c);
  if (!key.ok()) return key.error();
  pki::IssueRequest req{.CommonName = firstOf(firstOf(c.FQDN, c.Hostname), "localhost"),
                        .Names = names,
                        .Purpose = pki::kPurposeServer,
                        .PublicKey = *key,
                        .CRLBase = c.CRLBase,
                        .Rand = c.Rand,
                        .Now = c.Now};
  if (s.exists && !isService(c, s.Entry)) {
    // Another certificate of this authority keeps its own identity.
    req.CommonName = pki::CommonName(s.entry.Leaf);
    req.Names = pki::NamesOf(s.entry.Leaf);
    req.Purpose = s.entry.Meta.Purpose;
  }
  auto cert = a.Issue(req);
  if (!cert.ok()) return cert.error();
  certstore::Meta meta;
  meta.Purpose = req.Purpose;
  meta.Source = "authority";
  meta.Service = s.Service;
  meta.Created = c.Now;
  const std::vector<pki::Cert> chain = a.ChainAt(c.Now);
  if (s.exists) {
    out.PreviousSHA256 = pki::Fingerprint(s.entry.Leaf);
    meta.Created = s.entry.Meta.Created;
    meta.Renewed = c.Now;
    auto replaced = c.Store.Replace(s.Entry, *cert, chain, meta, made);
    if (!replaced.ok()) return replaced.error();
  } else {
    auto added = c.Store.Add(s.Entry, *cert, chain, meta, *key, made);
    if (!added.ok()) return added.error();
  }
  out.NotAfter = pki::NotAfter(*cert);
  out.SHA256 = pki::Fingerprint(*cert);
  return out;
}

base::Error publish(const pki::Authority& a, bool allLists, Report& r, const Config& c) {
  if (c.PublicDir.empty()) return {};
  std::vector<std::string> written;
  // Every run offers the installers; only files that differ are written.
  base::Error installers = devicetrust::Publish(c.PublicDir, a.Root, &written, r.Made);
  r.Published.insert(r.Published.end(), written.begin(), written.end());
  if (installers) return base::Fail("writing the root's device installers: {}", base::Cause(installers));
  if (const auto lists = c.Lists()) {
    std::vector<std::string> issued;
    base::Error err = lists->Publish(a, c.Now, allLists, &issued, r.Made);
    r.Lists.insert(r.Lists.end(), issued.begin(), issued.end());
    if (err) return base::Fail("making the revocation lists: {}", base::Cause(err));
  }
  return {};
}

// A revocation the record holds whose stored entry is not marked (a crash
// or a failed flush between the record and the mark): the mark is
// finished, so the store and cert.list say what the record says. Each is
// logged once, as the next settle finds it marked. An entry that cannot be
// marked is named unsettled; the renewals keep it all the same, as they
// read the record.
void settleMarks(const Config& c, pki::Settled& all) {
  if (c.RevocationDir.empty()) return;
  auto record = revocation::Lists{c.RevocationDir, c.PublicDir}.Load();
  if (!record.ok()) {
    base::Log("host: certificates: the marks of revoked certificates are not checked: the revocation record: " +
              record.error().Text());
    return;
  }
  if (record->Entries.empty()) return;
  auto listing = c.Store.List();
  // An unreadable store is the settle's and the planner's to name.
  if (!listing.ok()) return;
  for (const auto& e : listing->Entries) {
    if (!e.Meta.Revoked.IsZero()) continue;
    const revocation::Entry* by = record->Revoking(e.Leaf, e.Name, e.Meta.Created);
    if (by == nullptr) continue;
    const bool own = by->Serial == revocation::SerialOf(e.Leaf);
    const std::string what = own ? "its serial " + by->Serial
                                 : "serial " + by->Serial + ", a certificate for the key it keeps,";
    certstore::Meta meta = e.Meta;
    meta.Revoked = by->RevokedAt;
    base::Made made;
    if (base::Error err = c.Store.SetMeta(e.Name, meta, made)) {
      all.Unsettled.emplace(e.Name, base::Fail("the revocation record holds {} revoked, but marking it revoked "
                                               "in the store failed: {}; no renewal issues it again, and the next "
                                               "start or change of the authority marks it",
                                               what, base::Cause(err)));
      continue;
    }
    all.Marked.insert(e.Name);
    all.Done.push_back(fmt::format("marked {} revoked, as the revocation record holds {} revoked since {}",
                                   e.Name, what, base::FormatRFC3339(by->RevokedAt)));
    for (const auto& w : made.Warnings) all.Done.push_back(w.Text());
  }
}

}  // namespace

base::Error Settle(const Config& c, pki::Settled* settled) {
  pki::Settled all;
  // What was done is logged whether or not a later step fails.
  auto told = [&](base::Error err) {
    for (const auto& line : all.Done) base::Log("host: certificates: " + line);
    for (const auto& [entry, why] : all.Unsettled)
      base::Log("host: certificates: " + entry + " could not be settled: " + why.Text());
    if (settled != nullptr) *settled = std::move(all);
    return err;
  };
  if (base::Error err = pki::Settle(c.AuthorityDir, &all)) {
    return told(
        base::Fail("putting back the authority an interrupted rollover set aside: {}", base::Cause(err)));
  }
  // A store path that is no directory is no interrupted change: say what
  // is wrong with it.
  if (base::Error err = c.Store.Available()) return told(err);
  if (base::Error err = c.Store.Settle(&all.Done, &all.Unsettled)) {
    return told(
        base::Fail("settling the certificate store after an interrupted change: {}", base::Cause(err)));
  }
  // The installers and the lists are written durably; a crash leaves only
  // a temporary file beside them, which the web server would serve.
  for (const std::string& dir :
       {c.PublicDir, c.PublicDir.empty() ? std::string() : c.PublicDir + "/crl", c.RevocationDir}) {
    if (dir.empty()) continue;
    std::vector<std::string> removed;
    if (base::Error err = pki::removeAbandonedTemps(dir, &removed)) {
      return told(base::Fail("removing what an interrupted write left in {}: {}", dir, base::Cause(err)));
    }
    if (!removed.empty())
      all.Done.push_back("removed the temporary files an interrupted write left in " + dir);
  }
  settleMarks(c, all);
  return told({});
}

base::Error PublishDue(const Config& c) {
  const auto lists = c.Lists();
  if (!lists) return {};
  // What finishes a list left due: any later publication.
  constexpr std::string_view kNext =
      "the next start, cert.authority_ensure, cert.renew or the daily job issues the lists that are due";
  auto a = pki::Open(c.AuthorityDir);
  if (!a.ok()) {
    if (a.error().Is(pki::ErrNoAuthority)) return {};
    return base::Fail("whether revocation lists are due could not be checked at start: {}; {}",
                      base::Cause(a.error()), base::Remedy(a.error(), kNext));
  }
  const base::Time now = c.Now.IsZero() ? base::Time::Now() : c.Now;
  auto due = lists->Stale(*a, now);
  if (!due.ok()) {
    return base::Fail("whether revocation lists are due could not be checked at start: {}; {}",
                      base::Cause(due.error()), base::Remedy(due.error(), kNext));
  }
  if (due->empty()) return {};
  base::Made made;
  base::Error err = lists->Publish(*a, now, false, nullptr, made);
  for (const auto& change : made.Changes) base::Log("host: certificates: " + change + ", which was due");
  for (const auto& w : made.Warnings) base::Log("host: certificates: " + w.Text());
  if (err) {
    return base::Fail("the revocation lists that are due could not be issued at start: {}; {}",
                      base::Cause(err), base::Remedy(err, kNext));
  }
  return {};
}

namespace {

// A step's failure: before anything was made, the run's error, saying that
// nothing was changed; after, a warning beside what was made, and the run
// answers its report, which names each change.
base::Error failed(Report& r, const base::Error& err, std::string_view finish) {
  if (r.Made.Changes.empty()) {
    // The certificates left out before it are named in the one answer.
    if (r.Made.Warnings.empty()) return base::Unchanged(err);
    return base::Unchanged(base::Fail("{}; {}", base::Cause(err), r.Made.WarningText()));
  }
  r.Made.Warn(base::kUnfinished, base::Fail("{}; what was done before it stands: {}", base::Cause(err),
                                            base::Remedy(err, finish)));
  return {};
}

// What finishes a run that stopped: any later renewal, unless the root was
// still to be trusted, which only the first-boot job does.
std::string_view finishOf(bool trustToAdd) {
  if (trustToAdd) return "running quorvane-host -authority-ensure again finishes it and trusts the root";
  return "the next renewal (cert.authority_ensure, cert.renew or the daily job) finishes it";
}

// The row of a certificate its own step failed for: it keeps the
// certificate it has (the step changed nothing of it), and says why. A new
// one has none to keep, and no row: the warning names it.
std::optional<ServiceResult> leftOutRow(const Step& s, const base::Error& err) {
  if (!s.exists) return std::nullopt;
  return ServiceResult{.Service = s.Service,
                       .Entry = s.Entry,
                       .Action = "kept",
                       .Reason = fmt::format("left out of this run, though {}: {}", s.Reason, err.Text()),
                       .NotAfter = pki::NotAfter(s.Current()),
                       .SHA256 = pki::Fingerprint(s.Current()),
                       .PreviousSHA256 = ""};
}

}  // namespace

std::pair<Report, base::Error> Ensure(Config c) {
  c = defaults(std::move(c));
  Report r;
  // Until the plan says whether the root is trusted already, a run asked to
  // trust it counts it as still to do.
  std::string_view finish = finishOf(c.Trust.has_value());
  auto stop = [&r, &finish](const base::Error& err) {
    base::Error answer = failed(r, err, finish);
    return std::pair<Report, base::Error>{std::move(r), std::move(answer)};
  };
  pki::Settled settled = c.Settled.value_or(pki::Settled{});
  base::Error settleErr = c.Settled ? base::Error() : Settle(c, &settled);
  // Only an authority put back is a recovery; the other leftovers are
  // logged and no more.
  r.Recovered = settled.PutBack;
  if (settled.PutBack) r.Made.Change("put back the authority an interrupted rollover set aside");
  if (settleErr) return stop(settleErr);
  // An entry the settle could not put right, or that a running process is
  // changing, is left out of the plan (planSteps) and named here.
  for (const auto& [name, err] : settled.Unsettled) r.Unsettled.emplace(name, err.Text());
  auto changing = certstore::changingEntries(c.Store.Dir);
  if (!changing.ok()) return stop(changing.error());
  for (const auto& e : *changing) {
    if (e.Pid != 0 && r.Unsettled.count(e.Name) == 0) r.Changing.emplace(e.Name, e.Pid);
  }
  Plan p = PlanEnsure(c);
  finish = finishOf(p.Trust == "add");
  if (base::Error err = p.Refusal()) {
    // A refusal speaks for itself, unless a put-back came before it.
    if (r.Made.Changes.empty()) return {std::move(r), std::move(err)};
    return stop(err);
  }

  auto a = settleAuthority(r, c, p);
  if (!a.ok()) return stop(a.error());
  r.Root = pki::Describe(a->Root, c.Now);

  // Certificates stand apart: one whose own step fails (its key, its
  // issue, its files) is left out, named, and the others are done; the
  // next renewal plans it again.
  for (const auto& s : p.Steps) {
    auto done = carryOut(*a, p.Names, c, s, r.Made);
    if (!done.ok()) {
      base::Error err = base::Fail("the {} certificate: {}", s.Entry, base::Cause(done.error()));
      r.Made.Warn(base::kLeftOut, base::Fail("{}; it was left out of this run: {}", base::Cause(err),
                                             base::Remedy(err,
                                                          "the next renewal (the daily job, cert.renew "
                                                          "or cert.authority_ensure) tries it again")));
      if (auto row = leftOutRow(s, done.error())) r.Services.push_back(std::move(*row));
      r.LeftOut.emplace(s.Entry, std::move(err));
      continue;
    }
    r.Services.push_back(std::move(*done));
  }
  if (base::Error err = publish(*a, r.Rollover.has_value(), r, c)) return stop(err);

  if (p.Trust == "add") {
    auto root = truststore::Certificate::FromDER(a->Root.DER());
    auto added = root.ok() ? c.Trust->Add(kTrustName, *root, c.Now, r.Made)
                           : base::Result<truststore::Change>(root.error());
    if (!added.ok()) {
      base::Error err = base::Fail("trusting the root on this machine: {}", base::Cause(added.error()));
      finish = "running quorvane-host -authority-ensure again trusts it";
      return stop(err);
    }
    r.Trust = "added";
  } else if (p.Trust == "already") {
    r.Trust = "already";
  }
  return {std::move(r), base::Error()};
}

}  // namespace installca
