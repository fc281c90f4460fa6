// cert.revoke. The first plan takes no lock; the commit plans again under
// the authority lock, so two revocations of one certificate cannot both be
// recorded. The writes go record, lists, then the stored entry's mark: a
// call that stopped after the lists leaves a revoked certificate unmarked,
// which the renewals would otherwise issue again, so a retry finishes the
// mark instead of refusing it as revoked already.
#include "tools/certs/revoke.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/base/text.h"
#include "pki/checks.h"
#include "pki/lock.h"
#include "pki/summary.h"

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

std::string serialOf(const pki::Cert& leaf) {
  return revocation::NormalSerial(pki::Describe(leaf, {}).Serial);
}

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
  } else if (!entry->Meta.Revoked.IsZero()) {
    p.block("already-revoked", "{} was revoked on {}", name, Stamp(entry->Meta.Revoked));
  }
  t.entry.Serial = serialOf(entry->Leaf);
  t.entry.Name = name;
  const pki::Signer* issuer = signerOf(signers, entry->Leaf);
  if (issuer == nullptr) {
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
base::Error markRevoked(const certcore::Certs& c, const certstore::Entry& stored, base::Time at) {
  certstore::Meta meta = stored.Meta;
  meta.Revoked = at;
  return c.cd().store.SetMeta(stored.Name, meta);
}

// Under the authority lock: plan again, record and list (unless an earlier
// call did), then mark the stored entry. Gives the recorded time.
base::Result<std::string> commitRevoke(const certcore::Certs& c, const mcp::Context* ctx, revokeTarget& t,
                                       const certcore::p2Args& a, std::string_view target) {
  auto unlock = pki::Lock(c.cd().authorityDir, c.cd().authorityLockWait);
  if (!unlock) return unlock.error();
  // What a crash left is settled before the authority is read again.
  if (auto err = installca::Settle(ensureConfig(c))) return err;
  auto [p, locked] = planRevoke(c, a);
  if (!p.blockers.empty()) return c.refuse(ctx, kTool, target, p);
  t = std::move(locked);

  const revocation::Lists lists = *listsOf(c.cd());
  revocation::State after;
  if (t.unmarked) {
    auto loaded = lists.Load();
    if (!loaded) return loaded.error();
    after = std::move(*loaded);
  } else if (auto err = lists.Revoke(*t.auth, t.entry, c.now(), &after)) {
    return err;
  }
  const revocation::Entry* recorded = after.Find(t.entry.Serial, t.issuer.ID);
  const base::Time at = recorded != nullptr ? recorded->RevokedAt : base::Time{};
  if (t.stored) {
    if (auto err = markRevoked(c, *t.stored, at.IsZero() ? c.now() : at)) {
      return base::Fail("revoked, and listed, but marking {} revoked in the store failed: {}",
                          t.stored->Name, base::Cause(err));
    }
  }
  return recorded != nullptr ? Stamp(at) : std::string();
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
  } else if (record->Find(t.entry.Serial, t.entry.Issuer) != nullptr) {
    if (t.stored && t.stored->Meta.Revoked.IsZero()) {
      t.unmarked = true;
      p.warn("mark-unfinished",
             "serial {} is revoked and listed already, but {} is not yet marked revoked in the store; this "
             "call finishes that, so it is never renewed",
             t.entry.Serial, t.stored->Name);
    } else {
      p.block("already-revoked", "serial {} is revoked already", t.entry.Serial);
    }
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
  if (!a.DryRun) {
    auto at = commitRevoke(c, ctx, t, a, target);
    if (!at) {
      c.journal(ctx, kTool, target, "failed", at.error(), "");
      return at.error();
    }
    reply.RevokedAt = *at;
    c.journal(ctx, kTool, target, "done", {},
              fmt::format("serial={} reason={} issuer={} ", t.entry.Serial, a.Reason, t.issuer.ID));
  }
  reply.Name = t.entry.Name;
  reply.Serial = t.entry.Serial;
  reply.Issuer = pki::CommonName(t.issuer.Cert);

  auto described = describe(*listsOf(c.cd()), *t.auth, c.cd().crlBase(), c.now());
  if (!described) {
    if (a.DryRun) return described.error();
    // The revocation is recorded, listed and journalled; failing now would
    // only make a retry meet "revoked already".
    if (c.d().logf) {
      c.d().logf(
          fmt::format("host: certificates: tool={} serial={} revoked, but its revocation lists could "
                      "not be described: {}",
                      kTool, t.entry.Serial, described.error().Text()));
    }
    return reply;
  }
  for (auto& info : *described) {
    if (info.IssuerID == t.issuer.ID) reply.CRL = std::move(info);
  }
  return reply;
}

}  // namespace tools::certs
