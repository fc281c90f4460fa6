// cert.revoke. The first plan takes no lock; the commit plans again under
// the authority lock, so two revocations of one certificate cannot both be
// recorded. The writes go record, lists, then the stored entry's mark. The
// record is the commit point: once it holds the serial, the call answers
// the revocation made, and a list or a mark that failed after it is a
// warning. Such a call leaves a revoked certificate off the list relying
// parties fetch, or unmarked where the renewals would issue it again, so a
// repeat finishes what is missing instead of refusing it as revoked
// already.
#include "tools/certs/revoke.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/base/text.h"
#include "pki/certrenew/certrenew.h"
#include "pki/checks.h"

namespace tools::certs {

base::Result<std::vector<revocation::Info>> describeLists(const revocation::Lists& l, const pki::Authority& a,
                                                          std::string_view baseURL, base::Time now) {
  return l.Describe(a, baseURL, now);
}

namespace {

constexpr std::string_view kTool = "cert.revoke";

std::optional<revocation::Lists> listsOf(const certcore::certDeps& cd) {
  if (cd.revocationDir.empty() || cd.publicDir.empty()) return std::nullopt;
  return revocation::Lists{cd.revocationDir, cd.publicDir};
}

std::string serialOf(const pki::Cert& leaf) { return revocation::SerialOf(leaf); }

// The record keeps the key of a certificate kept here, so that no renewal
// certifies that key again.
std::string keyOf(const pki::Cert& leaf) { return pki::KeySHA256(X509_get0_pubkey(leaf.get())); }

const pki::Signer* signerOf(const std::vector<pki::Signer>& signers, const pki::Cert& leaf) {
  for (const auto& s : signers) {
    if (pki::SignedBy(leaf, s.Cert)) return &s;
  }
  return nullptr;
}

// Whether planning goes on.
bool byName(const certcore::Certs& c, certcore::plan& p, revokeTarget& t, const std::string& name,
            const std::vector<pki::Signer>& signers) {
  auto entry = storedEntry(p, c.cd().store, name);
  if (!entry) return false;
  t.stored = *entry;
  if (name.starts_with(kReservedPrefix)) {
    p.block("service-certificate",
            "{} is one of the installation's own service certificates; it is renewed, not revoked here",
            name);
  } else if (entry->Meta.Source != "authority") {
    p.block("not-issued-here",
            "{} was imported, not issued by this installation's authority; its own issuer revokes it", name);
  }
  // A certificate marked revoked is refused once the record and the list
  // say so too (below): a mark alone does not list it.
  const bool ownIssued = !name.starts_with(kReservedPrefix) && entry->Meta.Source == "authority";
  t.entry.Serial = serialOf(entry->Leaf);
  t.entry.Name = name;
  t.entry.KeySHA256 = keyOf(entry->Leaf);
  const pki::Signer* issuer = signerOf(signers, entry->Leaf);
  if (issuer == nullptr) {
    if (ownIssued && !entry->Meta.Revoked.IsZero()) {
      p.block("already-revoked", "{} was revoked on {}", name, Stamp(entry->Meta.Revoked));
    }
    p.block(
        "issuer-gone",
        "the intermediate that issued {} is no longer kept, so the certificate has ended; nothing lists it",
        name);
    return false;
  }
  t.issuer = *issuer;
  if (!(c.now() < pki::NotAfter(entry->Leaf))) p.warn("ended", "{} has already ended", name);
  return true;
}

// The stored certificate the authority issued with that serial; a listing
// error counts as none.
std::optional<certstore::Entry> keptWithSerial(const certcore::Certs& c, const std::string& serial) {
  auto listing = c.cd().store.List();
  if (!listing) return std::nullopt;
  for (auto& e : listing->Entries) {
    if (e.Meta.Source == "authority" && serialOf(e.Leaf) == serial) return std::move(e);
  }
  return std::nullopt;
}

bool bySerial(const certcore::Certs& c, certcore::plan& p, revokeTarget& t, const std::string& sent,
              const std::vector<pki::Signer>& signers) {
  std::string serial = revocation::NormalSerial(sent);
  if (serial.empty()) {
    p.block("bad-serial", "serial {} is not a hex number", base::QuoteN(sent, 80));
    return false;
  }
  t.entry.Serial = serial;
  t.issuer = signers.front();
  if (auto kept = keptWithSerial(c, serial)) {
    if (const pki::Signer* issuer = signerOf(signers, kept->Leaf)) {
      t.issuer = *issuer;
      t.entry.Name = kept->Name;
      t.entry.KeySHA256 = keyOf(kept->Leaf);
      t.stored = std::move(*kept);
    }
  }
  if (t.entry.Name.starts_with(kReservedPrefix)) {
    p.block("service-certificate",
            "serial {} is {}, one of the installation's own service certificates; it is renewed, not revoked "
            "here",
            serial, t.entry.Name);
  } else if (t.entry.Name.empty()) {
    p.warn("not-kept-here",
           "no certificate kept here has serial {}; it is listed by the current intermediate, {}", serial,
           pki::CommonName(t.issuer.Cert));
  }
  return true;
}

// The stored entry's meta with the revocation time set.
base::Error markRevoked(const certcore::Certs& c, const certstore::Entry& stored, base::Time at, base::Made& made) {
  certstore::Meta meta = stored.Meta;
  meta.Revoked = at;
  return c.cd().store.SetMeta(stored.Name, meta, made);
}

// The warning of a revocation whose stored entry could not be marked: how
// far it went, read from the served list itself, and what finishes it.
base::Error unmarkedWarning(const revocation::Lists& lists, const revokeTarget& t, const base::Error& cause) {
  const bool listed = lists.Names(t.issuer, t.entry.Serial);
  return base::Fail(
      "serial {} is {}, but marking {} revoked in the store failed: {}; the revocation record holds it, so no "
      "renewal issues it again, and this cert.revoke call repeated, the next change of the authority or the "
      "agent's next start marks it",
      t.entry.Serial, listed ? "revoked and listed" : "recorded as revoked", t.stored->Name, base::Cause(cause));
}

// Under the authority lock: plan again, record and list the revocation
// (or, when an earlier call recorded it, list it where it is not yet),
// then mark the stored entry. Gives the recorded time; an error means
// nothing was changed, and a step that fails once something was is a
// warning in made.
base::Result<std::string> commitRevoke(const certcore::Certs& c, const mcp::Context* ctx, certcore::plan& p,
                                       revokeTarget& t, const certcore::p2Args& a, std::string_view target,
                                       base::Made& made) {
  // Locked, and what a crash left settled, before the authority is read
  // again.
  auto held = certrenew::OpenForChange(ensureConfig(c), c.cd().authorityLockWait);
  if (!held) return held.error();
  auto [locked, lockedTarget] = planRevoke(c, a);
  const revocation::Lists lists = *listsOf(c.cd());
  // The settle under the lock finishes a mark the record holds, the one
  // this call came to finish among them: it is this call's change.
  const bool settledMark = t.unmarked && t.stored && held->settled.Marked.count(t.stored->Name) != 0;
  if (settledMark) made.Change(fmt::format("marked {} revoked", t.stored->Name));
  if (!locked.blockers.empty()) {
    // Nothing was left but that mark: the call answers it as made.
    const bool onlyMarked =
        settledMark && locked.blockers.size() == 1 && locked.blockers[0].ID == "already-revoked";
    if (!onlyMarked) return c.refuse(ctx, kTool, target, locked);
    t = std::move(lockedTarget);
    return Stamp(t.stored->Meta.Revoked);
  }
  if (settledMark) {
    // The locked plan finds it marked; the reply still says the mark was
    // finished.
    for (const auto& w : p.warnings) {
      if (w.ID == "mark-unfinished") locked.warnings.push_back(w);
    }
  }
  p = std::move(locked);
  t = std::move(lockedTarget);

  base::Time at;
  // The first step that failed before anything was made.
  base::Error unlisted;
  if (!t.recorded) {
    auto after = lists.Revoke(*t.auth, t.entry, c.now(), made);
    if (!after) return base::Unchanged(after.error());
    if (const revocation::Entry* e = after->Find(t.entry.Serial, t.issuer.ID)) at = e->RevokedAt;
  } else {
    auto record = lists.Load();
    if (!record) return base::Unchanged(record.error());
    if (const revocation::Entry* e = record->Find(t.entry.Serial, t.issuer.ID)) at = e->RevokedAt;
    if (t.unlisted) unlisted = lists.Publish(*t.auth, c.now(), true, nullptr, made);
  }
  base::Error unmarked;
  if (t.unmarked) unmarked = markRevoked(c, *t.stored, at.IsZero() ? c.now() : at, made);
  if (made.Changes.empty() && (unlisted || unmarked)) {
    if (unlisted && unmarked) {
      return base::Unchanged(base::Fail("{}; marking {} revoked in the store failed too: {}", base::Cause(unlisted),
                                        t.stored->Name, base::Cause(unmarked)));
    }
    return base::Unchanged(unlisted ? unlisted : unmarked);
  }
  if (unlisted) made.Warn(base::kListsUnpublished, revocation::Unpublished(t.entry.Serial, unlisted));
  if (unmarked) made.Warn(base::kUnmarked, unmarkedWarning(lists, t, unmarked));
  return at.IsZero() ? std::string() : Stamp(at);
}

// What an earlier revocation of the target left to finish: the record
// holds it but the served list does not name it, or the stored entry is
// not marked; or the entry is marked but the record never took it. A
// revocation that is recorded, listed and marked is refused.
void finishing(certcore::plan& p, revokeTarget& t, const revocation::Lists& lists,
               const revocation::State& record, bool byName) {
  t.unmarked = t.stored && t.stored->Meta.Revoked.IsZero();
  t.recorded = record.Find(t.entry.Serial, t.entry.Issuer) != nullptr;
  if (!t.recorded) {
    if (t.stored && !t.unmarked) {
      p.warn("unrecorded",
             "{} is marked revoked in the store, but the revocation record does not hold serial {}; this call "
             "records it and lists it",
             t.stored->Name, t.entry.Serial);
    }
    return;
  }
  t.unlisted = !lists.Names(t.issuer, t.entry.Serial);
  if (!t.unlisted && !t.unmarked) {
    if (byName && t.stored) {
      p.block("already-revoked", "{} was revoked on {}", t.stored->Name, Stamp(t.stored->Meta.Revoked));
    } else {
      p.block("already-revoked", "serial {} is revoked already", t.entry.Serial);
    }
    return;
  }
  if (t.unlisted) {
    p.warn("list-unfinished",
           "serial {} is revoked already, but the revocation list of {} does not name it yet; this call issues "
           "that list again and serves it",
           t.entry.Serial, pki::CommonName(t.issuer.Cert));
  }
  if (t.unmarked) {
    p.warn("mark-unfinished",
           "serial {} is revoked{} already, but {} is not yet marked revoked in the store; this call finishes "
           "that, so it is never renewed",
           t.entry.Serial, t.unlisted ? "" : " and listed", t.stored->Name);
  }
}

}  // namespace

std::pair<certcore::plan, revokeTarget> planRevoke(const certcore::Certs& c, const certcore::p2Args& a) {
  certcore::plan p;
  revokeTarget t;
  certcore::dryOrConfirm(p, a);
  auto lists = listsOf(c.cd());
  if (!lists) {
    p.offered = false;
    p.block("not-offered",
            "revocation lists are off on this agent: it has no revocation directory or no public directory "
            "(/var/db/quorvane/pki/revocation and /var/db/quorvane/pki-public in the package)");
    return {std::move(p), std::move(t)};
  }
  const auto& reasons = revocation::ReasonNames();
  if (std::find(reasons.begin(), reasons.end(), a.Reason) == reasons.end()) {
    p.block("bad-reason", "reason {} is not one of {}", base::QuoteN(a.Reason, 40), fmt::join(reasons, ", "));
  }
  t.entry.Reason = a.Reason;
  if (a.Name.empty() == a.Serial.empty()) {
    p.block("name-or-serial", "send exactly one of name and serial");
    return {std::move(p), std::move(t)};
  }
  auto authority = pki::Open(c.cd().authorityDir);
  if (!authority) {
    p.block("no-authority", "{}; cert.authority_ensure makes one", authority.error().Text());
    return {std::move(p), std::move(t)};
  }
  const std::vector<pki::Signer> signers = authority->Signers(c.now());
  t.auth = std::move(*authority);
  const bool goOn = !a.Name.empty() ? byName(c, p, t, a.Name, signers) : bySerial(c, p, t, a.Serial, signers);
  if (!goOn) return {std::move(p), std::move(t)};
  t.entry.Issuer = t.issuer.ID;

  auto record = lists->Load();
  if (!record) {
    p.block("revocation-unreadable", "the revocation record: {}", record.error().Text());
  } else {
    finishing(p, t, *lists, *record, !a.Name.empty());
  }
  p.would = fmt::format(
      "revoke serial {}{}, issued by {}, for {}; make that intermediate's revocation list again and serve it "
      "at /pki/crl/{}.crl",
      t.entry.Serial, t.entry.Name.empty() ? std::string() : " (" + t.entry.Name + ")",
      pki::CommonName(t.issuer.Cert), a.Reason, t.issuer.ID);
  if (t.stored) p.would += "; the certificate stays in the store, marked revoked, and is never renewed";
  return {std::move(p), std::move(t)};
}

base::Result<CertRevokeReply> revoke(const certcore::Certs& c, const mcp::Context* ctx,
                                     const certcore::p2Args& a, const describeFn& describe) {
  auto [p, t] = planRevoke(c, a);
  const std::string target = !a.Name.empty() ? a.Name : a.Serial;
  if (!p.blockers.empty()) {
    if (a.DryRun && !a.Confirm) return p.refusal();
    return c.refuse(ctx, kTool, target, p);
  }
  CertRevokeReply reply{.Agent = c.reporter(), .DryRun = a.DryRun, .Would = p.would, .Reason = a.Reason};
  base::Made made;
  if (!a.DryRun) {
    auto at = commitRevoke(c, ctx, p, t, a, target, made);
    if (!at) {
      c.journal(ctx, kTool, target, "failed", at.error(), "");
      return at.error();
    }
    reply.Would = p.would;
    reply.RevokedAt = *at;
    c.journalDone(ctx, kTool, target, made,
                  fmt::format("serial={} reason={} issuer={} ", t.entry.Serial, a.Reason, t.issuer.ID));
  }
  reply.Name = t.entry.Name;
  reply.Serial = t.entry.Serial;
  reply.Issuer = pki::CommonName(t.issuer.Cert);
  reply.Warnings = p.warnings;
  for (auto& w : WarningsOf(made)) reply.Warnings.push_back(std::move(w));

  auto described = describe(*listsOf(c.cd()), *t.auth, c.cd().crlBase(), c.now());
  if (!described) {
    if (a.DryRun) return described.error();
    // The revocation is made and journalled; failing now would only make
    // a repeat meet "revoked already".
    if (c.d().logf) {
      c.d().logf(
          fmt::format("host: certificates: tool={} serial={} revoked, but its revocation lists could "
                      "not be described: {}",
                      kTool, t.entry.Serial, described.error().Text()));
    }
    reply.Warnings.push_back(
        pki::Warned(base::kListsUnread,
                    fmt::format("the revocation is made, but the served revocation lists could not be read "
                                "back for this reply: {}; cert.crl reads them again",
                                described.error().Text())));
    return reply;
  }
  for (auto& info : *described) {
    if (info.IssuerID == t.issuer.ID) reply.CRL = std::move(info);
  }
  return reply;
}

}  // namespace tools::certs
