/*
 * Decides what a run would do to the authority, its certificates, the published files and the
 * trust store, and collects it in a Plan. PlanEnsure opens the authority, settles whether the
 * intermediate is rolled over, then chooses a step per certificate, and after that the publishing
 * and trust work. The order matters, because the steps and lists depend on the rollover, and the
 * closing sentence is built from the finished plan. Problems are added to the plan as blocks or
 * warnings and planning mostly goes on, so one run can report several; an authority that is
 * broken, or absent with none asked for, ends it early.
 */
#include <optional>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "pki/checks.h"
#include "pki/devicetrust/installer.h"
#include "pki/installca/installca.h"

namespace installca {

namespace {

constexpr auto kDay = std::chrono::hours(24);
// The comparison is strict: with 364 days left the intermediate is due, with exactly 365 it is not
// yet.
constexpr auto kRolloverAhead = 365 * kDay;

// A step that never passes through here keeps an empty action. That is how a blocked entry shows
// in the plan: it is listed, but nothing is to be done for it.
void set(Step& s, const char* action, std::string reason) {
  s.Action = action;
  s.Reason = std::move(reason);
}

// Needs p.Authority to be set. A rollover that was asked for skips the root key test here and
// leaves the refusal to pki::PlanRollover, which becomes a block; one that is merely due without
// the key gives a warning, and the current intermediate stays in use.
void planRollover(Plan& p, const Config& c) {
  const pki::Authority& a = *p.Authority;
  const base::Time interEnd = pki::NotAfter(a.Intermediate);
  std::string reason;
  if (c.Rollover) {
    reason = "asked for";
  } else if (interEnd.Sub(c.Now) < kRolloverAhead) {
    if (a.RootKeyPresent) {
      reason = fmt::format("the intermediate ends in {} days", pki::DaysLeft(a.Intermediate, c.Now));
    } else {
      p.warn("rollover-needs-root-key",
             "the intermediate ends on {} and the root key is not on this machine to sign the next; bring {} "
             "back and run cert.authority_rollover",
             base::FormatRFC3339(interEnd), "root.key");
    }
  }
  // Pruning comes before the early return because retired intermediates whose overlap is over are
  // dropped whether or not a new rollover is planned.
  for (const auto& r : a.Retired) {
    if (!r.InOverlap(c.Now)) p.Prune.push_back(r.ID);
  }
  if (reason.empty()) return;
  auto rp = pki::PlanRollover(a, c.Now);
  if (!rp.ok()) {
    // p.Rollover stays empty here, so the later steps are decided as though no rollover were
    // planned, beside the block that says why.
    p.block("rollover-refused", "{}", rp.error().Text());
    return;
  }
  p.Rollover = std::move(*rp);
  p.RolloverReason = std::move(reason);
}

// Absent when the entry can be renewed in place.
base::Error usable(const certstore::Entry& e) {
  // The source is tested before the key, so an imported entry without its key is reported as not
  // the authority's and nobody is told to delete it.
  if (e.Meta.Source != "authority") {
    return base::Error::New(
        fmt::format("{} is not a certificate this authority keeps (source {}); it is left alone", e.Name,
                    base::Quote(e.Meta.Source)));
  }
  if (!e.KeyPresent) {
    return base::Error::New(
        fmt::format("{} has lost its private key, so no service can use it; delete {} and run this again",
                    e.Name, e.Dir));
  }
  return {};
}

// The first rule that matches gives the reason, so the order decides what the operator reads. Both
// p.Authority and s.entry must be filled in before the call. Falling through every rule is the
// sole way to "kept" here.
void decideCommon(const Plan& p, const Config& c, Step& s) {
  const pki::Cert& leaf = s.entry.Leaf;
  const pki::Authority& a = *p.Authority;
  if (p.Rollover) return set(s, "renewed", "the intermediate is rolled over");
  // Force reaches just the entry named in the config; without a name it renews nothing, and
  // PlanEnsure blocks on it.
  if (c.Force && c.Name == s.Entry) return set(s, "renewed", "asked for");
  if (!a.Issued(leaf)) return set(s, "renewed", "it was issued by another intermediate");
  // Left so by a crash of an older, file-by-file renewal: the web server
  // would serve a chain that does not verify.
  if (base::Error err = certstore::CheckFiles(s.entry, a.Root))
    return set(s, "renewed", "its files disagree: " + err.Text());
  // A certificate made for 365 days and looked at after 250 is reported with 115 days left.
  if (pki::NeedsRenewal(leaf, c.Now))
    return set(s, "renewed", fmt::format("it has {} days left", pki::DaysLeft(leaf, c.Now)));
  if (!c.CRLBase.empty()) {
    const std::vector<std::string> points = pki::CRLURLsOf(leaf);
    // Exactly one address must match. A certificate that names the right list and a second one
    // beside it is renewed as well, as is one that names none.
    if (points.size() != 1 || points[0] != pki::CRLURL(c.CRLBase, a.Intermediate))
      return set(s, "renewed", "it does not name this authority's revocation list");
  }
  set(s, "kept", "it is current");
}

// Whether the stored certificate is revoked: the revocation record says so
// (its serial, or its key), or its mark does. The record is written first
// and is the truth; the mark follows it, and a mark alone is kept too, as
// a revocation is never undone.
bool revoked(const std::optional<revocation::State>& record, const certstore::Entry& e) {
  if (!e.Meta.Revoked.IsZero()) return true;
  // The creation time lets the record tell an entry made again after a revocation from the one
  // that was revoked, when the record holds just the entry's name.
  return record && record->Revoking(e.Leaf, e.Name, e.Meta.Created) != nullptr;
}

// Gives nothing when the entry is left out of the plan. A blocked entry still comes back as a step
// with no action, so that PlanEnsure finds the name among the steps and does not also call it
// unknown.
std::optional<Step> planService(Plan& p, const Config& c, const std::optional<revocation::State>& record,
                                const std::string& service) {
  Step s;
  s.Service = service;
  s.Entry = EntryName(service);
  auto e = c.Store.Get(s.Entry);
  if (!e.ok()) {
    // Caught mid-change: left out and named, as any other entry is; the
    // other services go on.
    if (e.error().Is(certstore::ErrChanging) && c.Name.empty()) {
      // This holds when no name was asked for. An entry asked for by name has nothing to go on to,
      // so being caught mid-change blocks it below.
      p.warn("entry-changing", "the {} certificate is left out: {}", s.Entry, e.error().Text());
      return std::nullopt;
    }
    // An entry that is not found is no failure: s.exists stays false and the entry is issued
    // further down.
    if (!e.error().Is(certstore::ErrNotFound)) {
      p.block("entry-unreadable", "the {} certificate: {}", service, e.error().Text());
      return s;
    }
  } else {
    s.entry = std::move(*e);
    s.exists = true;
  }
  if (s.exists) {
    if (base::Error err = usable(s.entry)) {
      p.block("entry-unusable", "the {} certificate: {}", service, err.Text());
      return s;
    }
    // Before anything that would issue: a new authority too would certify
    // the key the entry keeps.
    if (revoked(record, s.entry)) {
      p.block("entry-revoked", "the {} certificate is revoked; delete {} so a new one is issued with a new key",
              service, s.entry.Dir);
      return s;
    }
  }
  if (!p.Authority) {
    set(s, "issued", "the authority is new");
    return s;
  }
  if (!s.exists) {
    set(s, "issued", "there was none");
    return s;
  }
  // Under a rollover the certificate is renewed anyway, and decideCommon gives that wider reason
  // instead of a missing name.
  if (!p.Rollover) {
    if (std::string m = missing(s.entry.Leaf, p.Names); !m.empty()) {
      set(s, "renewed", "it does not name " + m);
      return s;
    }
  }
  decideCommon(p, c, s);
  return s;
}

// Covers entries of the authority that are not among the configured services. Unlike a service, a
// revoked one is kept without a block, and its names are not compared with the machine's, so a new
// address does not renew it. The revoked test precedes the key test, so a revoked entry that lost
// its key does not block either.
Step planIssued(Plan& p, const Config& c, const std::optional<revocation::State>& record,
                const certstore::Entry& e) {
  Step s;
  s.Service = e.Meta.Service;
  s.Entry = e.Name;
  s.entry = e;
  s.exists = true;
  if (revoked(record, e)) {
    set(s, "kept", "it is revoked");
    return s;
  }
  if (!e.KeyPresent) {
    p.block("entry-unusable", "{} has lost its private key; delete it and issue it again", e.Name);
    return s;
  }
  if (!p.Authority) {
    set(s, "renewed", "the authority is new");
    return s;
  }
  decideCommon(p, c, s);
  return s;
}

void planSteps(Plan& p, const Config& c, const std::optional<revocation::State>& record) {
  // A store that cannot be read is the one blocker: none of its entries,
  // the services' among them, is known to be there or not.
  auto listing = c.Store.List();
  if (!listing.ok()) {
    p.block("store-unreadable", "the certificate store: {}", listing.error().Text());
    return;
  }
  for (const auto& service : c.Services) {
    if (!c.Name.empty() && c.Name != EntryName(service)) continue;
    if (auto s = planService(p, c, record, service)) p.Steps.push_back(std::move(*s));
  }
  // Entries the store could not read are left out of the plan, never
  // without a word: one asked for by name is refused with why (not taken
  // for one the authority does not keep), and one caught mid-change is
  // named.
  for (const auto& [name, err] : listing->Errors) {
    // planService has already looked up the services and reported their read errors, so reporting
    // them here would say it twice.
    if (isService(c, name)) continue;
    if (!c.Name.empty()) {
      if (c.Name != name) continue;
      Step s;
      s.Entry = name;
      p.block("entry-unreadable", "the {} certificate: {}", name, err.Text());
      // The empty step marks the name as known; without it PlanEnsure would add a
      // no-such-certificate block to this one.
      p.Steps.push_back(std::move(s));
    } else if (err.Is(certstore::ErrChanging)) {
      p.warn("entry-changing", "the {} certificate is left out: {}", name, err.Text());
    }
  }
  for (const auto& e : listing->Entries) {
    // Imported entries get no step, so asking for one by name ends in the no-such-certificate
    // block.
    if (isService(c, e.Name) || e.Meta.Source != "authority") continue;
    if (!c.Name.empty() && c.Name != e.Name) continue;
    p.Steps.push_back(planIssued(p, c, record, e));
  }
}

bool hasStep(const Plan& p, const std::string& entry) {
  for (const auto& s : p.Steps) {
    if (s.Entry == entry) return true;
  }
  return false;
}

// The revocation record, which says what is revoked; absent when no record
// directory is set up. One that cannot be read blocks the plan: no entry
// could be known not to be revoked.
std::optional<revocation::State> readRecord(Plan& p, const Config& c, bool* unreadable) {
  *unreadable = false;
  if (c.RevocationDir.empty()) return std::nullopt;
  // The Lists value is built directly because c.Lists() gives none when PublicDir is empty, while
  // the record is consulted even then.
  auto record = revocation::Lists{c.RevocationDir, c.PublicDir}.Load();
  if (!record.ok()) {
    *unreadable = true;
    // The flag separates a failed read from having no record at all, as both return nothing.
    // planPublish uses it to avoid asking for the stale lists and blocking a second time on the
    // same record.
    p.block("revocation-unreadable", "the revocation record: {}", record.error().Text());
    return std::nullopt;
  }
  return std::move(*record);
}

// A new authority means new installers and lists. With an existing one, the installers are written
// again when they do not match its root, which a rollover leaves in place; the lists are made
// again in full on a rollover, and otherwise just where they are stale.
void planPublish(Plan& p, const Config& c, bool recordUnreadable) {
  if (c.PublicDir.empty()) return;
  const auto lists = c.Lists();
  if (!p.Authority) {
    p.Installers = true;
    if (lists) p.Lists = {"all"};
    return;
  }
  p.Installers = !devicetrust::Current(c.PublicDir, p.Authority->Root);
  if (!lists) return;
  if (p.Rollover) {
    p.Lists = {"all"};
    return;
  }
  if (recordUnreadable) return;
  auto stale = lists->Stale(*p.Authority, c.Now);
  if (!stale.ok()) {
    p.block("revocation-unreadable", "the revocation record: {}", stale.error().Text());
    return;
  }
  p.Lists.insert(p.Lists.end(), stale->begin(), stale->end());
}

// Whether the anchor added under the trust name is exactly this root and
// the trust store trusts it.
bool alreadyAdded(const truststore::Store& t, const truststore::Certificate& root) {
  auto managed = t.Managed(kTrustName);
  // The comparison is on the encoded bytes, so another root with the same subject does not pass
  // for this one.
  if (!managed.ok() || managed->DER() != root.DER()) return false;
  auto trusts = t.Trusts(root);
  return trusts.ok() && *trusts;
}

void planTrust(Plan& p, const Config& c) {
  if (!c.Trust) return;
  const truststore::Store& t = *c.Trust;
  // There is no root to compare yet, so what can be tested beforehand is that the store can be
  // written and that the name can be added.
  if (!p.Authority) {
    base::Error err = t.Writable();
    if (!err) err = t.PrecheckAdd(kTrustName);
    if (err) {
      p.block("trust-refused", "trusting the root on this machine: {}", err.Text());
      return;
    }
    p.Trust = "add";
    return;
  }
  auto root = truststore::Certificate::FromDER(p.Authority->Root.DER());
  if (!root.ok()) {
    p.block("trust-refused", "trusting the root on this machine: {}", root.error().Text());
    return;
  }
  if (alreadyAdded(t, *root)) {
    p.Trust = "already";
    return;
  }
  base::Error err = t.CheckAdd(kTrustName, *root, c.Now);
  if (!err) {
    p.Trust = "add";
  } else if (err.Is(truststore::ErrAlreadyTrusted)) {
    // A root the store trusts already needs no second anchor, even when it is not the one managed
    // under the trust name.
    p.Trust = "already";
  } else {
    p.block("trust-refused", "trusting the root on this machine: {}", err.Text());
  }
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  return fmt::format("{}", fmt::join(items, sep));
}

std::string would(const Plan& p, const Config& c) {
  std::vector<std::string> parts;
  if (p.Create) {
    parts.push_back(fmt::format(
        "make this installation's certificate authority in {} (a root and an intermediate, ECDSA P-384, keys "
        "from this machine's random source, written 0600)",
        c.AuthorityDir));
  } else if (p.Authority) {
    parts.push_back("keep the authority " + pki::CommonName(p.Authority->Root));
  }
  if (p.PutBack) parts.push_back("first put back the authority an interrupted rollover set aside");
  if (p.Rollover) {
    parts.push_back(fmt::format(
        "roll the intermediate over ({}): the root signs {}, until {}; {} is kept until {} and served beside "
        "it",
        p.RolloverReason, p.Rollover->Subject.CommonName, base::FormatRFC3339(p.Rollover->NotAfter),
        pki::CommonName(p.Rollover->Previous), base::FormatRFC3339(p.Rollover->OverlapUntil)));
  }
  if (!p.Prune.empty())
    parts.push_back("drop the retired intermediate(s) " + join(p.Prune, ", ") + ", whose overlap has ended");
  for (const auto& s : p.Steps) {
    // Blocked steps have no action and are left out of the sentence; the blocks speak for them.
    if (!s.Action.empty()) parts.push_back(fmt::format("{} {} ({})", s.Action, s.Entry, s.Reason));
  }
  parts.push_back("naming " + join(p.Names, ", "));
  if (p.Installers) parts.push_back("write the root's device installers in " + c.PublicDir);
  if (!p.Lists.empty()) parts.push_back("make the revocation list(s) again (" + join(p.Lists, ", ") + ")");
  // The "already" case adds nothing to the sentence, since there is neither a change nor an
  // omission to tell of.
  if (p.Trust == "add") {
    parts.push_back("trust the root in this machine's trust store");
  } else if (p.Trust == "not-asked") {
    parts.push_back("leave the trust store as it is");
  }
  return join(parts, "; ") + ". Nothing is fetched from the network";
}

}  // namespace

Plan PlanEnsure(Config c) {
  c = defaults(std::move(c));
  Plan p;
  p.Names = Names(c);

  auto a = pki::Open(c.AuthorityDir);
  if (!a.ok() && a.error().Is(pki::ErrSetAside)) {
    p.PutBack = true;
    // The copy that was set aside takes the place of the first result, so a failure to open it
    // runs through the same error handling below.
    a = pki::OpenPrevious(c.AuthorityDir);
  }
  if (!a.ok()) {
    if (!a.error().Is(pki::ErrNoAuthority)) {
      p.block("authority-broken", "{}; nothing is made over it", base::Cause(a.error()));
      // Returning here leaves the steps and the sentence empty, as nothing can be decided without
      // knowing the authority.
      return p;
    }
    if (!c.Create) {
      p.block("no-authority", "{}; making one was not asked for", base::Cause(a.error()));
      return p;
    }
    p.Create = true;
  } else {
    p.Authority = std::move(*a);
  }

  // Planning goes on after this block, so other problems are reported in the same run.
  if (c.Force && c.Name.empty()) p.block("force-needs-name", "force issues one certificate again; name it");
  if (p.Authority) {
    // This has to precede planSteps and planPublish, which both read p.Rollover.
    planRollover(p, c);
  } else if (c.Rollover) {
    p.block("no-authority", "there is no authority to roll over yet");
  }

  bool recordUnreadable = false;
  const std::optional<revocation::State> record = readRecord(p, c, &recordUnreadable);
  planSteps(p, c, record);
  for (auto& s : p.Steps) {
    auto out = c.LeaveOut.find(s.Entry);
    // Done before the count of issuing steps below, so an entry left out cannot bring on the
    // intermediate-ended block. A step with no action is passed over and stays blocked.
    if (out == c.LeaveOut.end() || s.Action == "kept" || s.Action.empty()) continue;
    set(s, "kept", fmt::format("left out of this run, though {}: {}", s.Reason, out->second));
  }
  bool issues = false;
  for (const auto& s : p.Steps) issues = issues || s.Action == "issued" || s.Action == "renewed";

  if (!c.Name.empty() && !hasStep(p, c.Name)) {
    p.block("no-such-certificate",
            "{} is not a certificate this installation's authority keeps; cert.list names them (source "
            "authority)",
            c.Name);
  }
  // A planned rollover is exempt because the certificates will then come from the new
  // intermediate.
  if (issues && p.Authority && !p.Rollover) {
    const base::Time interEnd = pki::NotAfter(p.Authority->Intermediate);
    // The end itself counts as ended; one second earlier the intermediate may still issue.
    if (!(c.Now < interEnd)) {
      p.block("intermediate-ended",
              "the intermediate {} ended on {}; nothing is issued from it, and a new one must be signed by "
              "the root",
              pki::CommonName(p.Authority->Intermediate), base::FormatRFC3339(interEnd));
    }
  }
  planPublish(p, c, recordUnreadable);
  planTrust(p, c);
  // Comes last, as the sentence is put together from the fields filled in above.
  p.Would = would(p, c);
  return p;
}

}  // namespace installca
