// The read-only views: cert.list, cert.authority and trust.list, and the
// authority's shape other replies reuse. A view never fails on a partial
// problem: what cannot be read becomes a note.
#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <openssl/x509_vfy.h>

#include "host/truststore/snapshot.h"
#include "internal/fsutil/files.h"
#include "pki/authority.h"
#include "pki/checks.h"
#include "pki/current.h"
#include "pki/files.h"
#include "pki/material.h"
#include "tools/certs/internal.h"

namespace tools::certs {

pki::Summary emptySummary() { return pki::Summary{}; }

AuthorityStatus authority(const Certs& c) {
  // Kept in memory while its files are unchanged: a listing reads no key.
  return authorityOf(c, pki::Current(c.cd().authorityDir));
}

AuthorityStatus authorityOf(const Certs& c,
                            const base::Result<std::shared_ptr<const pki::Authority>>& opened) {
  return authorityOf(c, opened, c.now());
}

AuthorityStatus authorityOf(const Certs& c, const base::Result<std::shared_ptr<const pki::Authority>>& opened,
                            base::Time at) {
  AuthorityStatus s;
  s.Directory = c.cd().authorityDir;
  s.PublicDir = c.cd().publicDir;
  s.Root = emptySummary();
  s.Intermediate = emptySummary();
  if (!opened) {
    const base::Error& err = opened.error();
    if (err.Is(pki::ErrNoAuthority)) {
      s.Problem = "this installation has no certificate authority yet; cert.authority_ensure makes one";
    } else {
      s.Exists = true;
      s.Problem = err.Text();
    }
    return s;
  }
  const pki::Authority* a = opened->get();
  s.Exists = true;
  s.Root = pki::Describe(a->Root, at);
  s.Intermediate = pki::Describe(a->Intermediate, at);
  s.RootKeyPresent = a->RootKeyPresent;
  s.RootPEM = pki::CertPEM({a->Root});
  s.Created = Stamp(a->Info.Created);
  auto chain = a->ChainAt(at);
  for (size_t i = 1; i < chain.size(); ++i) s.Retired.push_back(pki::Describe(chain[i], at));
  if (std::string base = c.cd().crlBase(); !base.empty() && !c.cd().revocationDir.empty()) {
    s.CRLURL = pki::CRLURL(base, a->Intermediate);
  }
  // The root opened already, not parsed again.
  const auto root = truststore::Certificate::Share(a->Root.get(), a->Root.DER());
  base::Result<bool> trusted =
      root.empty() ? base::Result<bool>(base::Error::New("the authority has no root")) : c.cd().trust.Trusts(root);
  if (trusted) {
    s.TrustedHere = *trusted;
  } else {
    s.TrustNote = "whether this machine trusts the root could not be read: " + trusted.error().Text();
  }
  return s;
}

namespace {

// The first whole second after at in which cert starts or stops being
// valid, if it is before until. The verification judges a whole second and
// counts a certificate valid from its start's second up to its end's, which
// is the first second it has expired in.
void nextChange(const pki::Cert& cert, int64_t at, int64_t& until) {
  for (int64_t b : {pki::NotBefore(cert).sec, pki::NotAfter(cert).sec}) {
    if (b > at && b < until) until = b;
  }
}

}  // namespace

std::shared_ptr<const std::vector<judgedEntry>> chainJudgements::Get(
    const std::shared_ptr<const certstore::Listing>& listing,
    const std::shared_ptr<const truststore::Snapshot>& trust, const std::vector<pki::Cert>& pool,
    const pki::Cert& root, base::Time at) {
  std::shared_ptr<const judged> k;
  {
    std::lock_guard lock(mu_);
    k = kept_;
  }
  if (k && k->listing == listing && k->trust == trust && k->root == root && at.sec >= k->from &&
      at.sec < k->until) {
    return std::shared_ptr<const std::vector<judgedEntry>>(k, &k->entries);
  }
  auto fresh = std::make_shared<judged>();
  fresh->listing = listing;
  fresh->trust = trust;
  fresh->root = root;
  fresh->from = at.sec;
  fresh->until = std::numeric_limits<int64_t>::max();
  for (const auto& c : pool) nextChange(c, at.sec, fresh->until);
  if (root) nextChange(root, at.sec, fresh->until);
  fresh->entries.reserve(listing->Entries.size());
  for (const auto& e : listing->Entries) {
    fresh->entries.push_back(Certs::judge(pool, root, e, at));
    nextChange(e.Leaf, at.sec, fresh->until);
    for (const auto& c : e.Chain) nextChange(c, at.sec, fresh->until);
  }
  {
    std::lock_guard lock(mu_);
    kept_ = fresh;
  }
  return std::shared_ptr<const std::vector<judgedEntry>>(fresh, &fresh->entries);
}

AuthorityStatus authorityViews::Get(const Certs& c, const std::shared_ptr<const pki::Authority>& opened,
                                    const std::shared_ptr<const truststore::Snapshot>& trust, base::Time at) {
  const std::string base = c.cd().crlBase();
  std::shared_ptr<const view> k;
  {
    std::lock_guard lock(mu_);
    k = kept_;
  }
  if (!k || k->of != opened || k->trust != trust || k->crlBase != base ||
      k->revocationDir != c.cd().revocationDir) {
    auto fresh = std::make_shared<view>();
    fresh->of = opened;
    fresh->trust = trust;
    fresh->crlBase = base;
    fresh->revocationDir = c.cd().revocationDir;
    fresh->status = authorityOf(c, opened, at);
    fresh->status.Retired.clear();
    for (const auto& r : opened->Retired) fresh->retired.push_back(pki::Describe(r.Cert, at));
    // A trust store that could not be asked may answer the next time.
    if (fresh->status.TrustNote.empty()) {
      std::lock_guard lock(mu_);
      kept_ = fresh;
    }
    k = std::move(fresh);
  }
  AuthorityStatus s = k->status;
  s.Directory = c.cd().authorityDir;
  s.PublicDir = c.cd().publicDir;
  s.Root.DaysLeft = pki::DaysLeft(s.Root.NotAfter, at);
  s.Intermediate.DaysLeft = pki::DaysLeft(s.Intermediate.NotAfter, at);
  // As Authority::ChainAt orders them: the retired that still overlap.
  for (size_t i = 0; i < opened->Retired.size(); ++i) {
    if (!opened->Retired[i].InOverlap(at)) continue;
    s.Retired.push_back(k->retired[i]);
    s.Retired.back().DaysLeft = pki::DaysLeft(s.Retired.back().NotAfter, at);
  }
  return s;
}

namespace {

bool sameDays(const std::vector<std::pair<base::Time, int64_t>>& days, base::Time at) {
  for (const auto& [end, left] : days) {
    if (pki::DaysLeft(end, at) != left) return false;
  }
  return true;
}

void addDays(std::vector<std::pair<base::Time, int64_t>>& days, const pki::Summary& s) {
  days.emplace_back(s.NotAfter, s.DaysLeft);
}

}  // namespace

base::Result<mcp::Reply> certListReply(const Certs& c, chainJudgements& judged, authorityViews& views,
                                       KeptReply<certListFrom>& k) {
  // The store as last read while its files are unchanged: no certificate
  // is read or parsed again.
  auto current = c.cd().store.Current();
  if (!current) return current.error();
  const certstore::Listing* listing = current->get();
  auto trust = c.cd().trust.Current();
  auto [pool, note] = Certs::trustedPool(*trust);
  // One look at the authority's files serves its status and the root the
  // certificates are judged against.
  const base::Time at = c.now();
  auto opened = pki::Current(c.cd().authorityDir);
  const pki::Cert root = opened ? (*opened)->Root : pki::Cert();

  certListFrom from;
  certListFrom::readings& read = from.read;
  read.listing = *current;
  read.trust = trust;
  if (opened) {
    read.authority = *opened;
    for (const auto& r : (*opened)->Retired) read.overlapping.push_back(r.InOverlap(at));
  } else {
    read.problem = opened.error().Text();
  }
  read.judged = judged.Get(*current, trust, pool, root, at);
  read.used = c.inUseEach(listing->Entries);
  read.crlBase = c.cd().crlBase();
  read.agent = c.reporter();
  if (auto kept = k.Find([&](const certListFrom& f) { return f.read == read && sameDays(f.days, at); })) {
    return *kept;
  }

  CertListReply r;
  r.Agent = read.agent;
  r.TrustNote = std::move(note);
  r.Authority = opened ? views.Get(c, *opened, trust, at) : authorityOf(c, opened, at);
  for (size_t i = 0; i < listing->Entries.size(); ++i) {
    r.Certificates.push_back(c.info(pool, root, listing->Entries[i], &(*read.judged)[i], &read.used[i]));
  }
  for (const auto& [name, err] : listing->Errors) r.Unreadable.push_back({name, err.Text()});
  std::sort(r.Unreadable.begin(), r.Unreadable.end(),
            [](const Unreadable& a, const Unreadable& b) { return a.Name < b.Name; });
  // Whether the root is trusted here may read the trust store again, and a
  // reading that failed may succeed at the next call.
  if (!r.Authority.TrustNote.empty()) return mcp::Reply(std::move(r));
  for (const auto& ci : r.Certificates) {
    addDays(from.days, ci.Certificate);
    for (const auto& s : ci.Chain) addDays(from.days, s);
  }
  if (opened) {
    addDays(from.days, r.Authority.Root);
    addDays(from.days, r.Authority.Intermediate);
    for (const auto& s : r.Authority.Retired) addDays(from.days, s);
  }
  return k.Keep(std::move(from), std::move(r));
}

namespace {

// trust.list's reply, built from the snapshot at the time given.
base::Result<TrustListReply> trustListOf(const Certs& c,
                                         const std::shared_ptr<const truststore::Snapshot>& snap,
                                         base::Time at, Reporter agent, std::string root) {
  auto listing = anchors::Of(snap, at);
  if (!listing) return listing.error();
  TrustListReply r;
  r.Agent = std::move(agent);
  r.Trusted = std::move(listing->Trusted);
  r.Untrusted = std::move(listing->Untrusted);
  r.TrustDir = c.cd().trust.TrustDir();
  r.Bundle = c.cd().trust.Bundle();
  r.InstallationRoot = std::move(root);
  return r;
}

}  // namespace

base::Result<TrustListReply> trustList(const Certs& c) {
  if (auto err = c.cd().trust.Available()) return err;
  const pki::Cert root = c.installationRoot();
  return trustListOf(c, c.cd().trust.Current(), c.now(), c.reporter(), root ? pki::Fingerprint(root) : "");
}

base::Result<mcp::Reply> trustListReply(const Certs& c, KeptReply<trustListFrom>& k) {
  // A listing read whole means the trust directory is there and readable,
  // which is all the usability check asks; only a failed one needs its
  // wording.
  auto snap = c.cd().trust.Current();
  if (!snap->listing.ok()) {
    if (auto err = c.cd().trust.Available()) return err;
    return snap->listing.error();
  }
  const base::Time at = c.now();
  const pki::Cert installed = c.installationRoot();
  trustListFrom::readings read{snap, installed ? pki::Fingerprint(installed) : "", c.reporter()};
  if (auto kept = k.Find([&](const trustListFrom& f) { return f.read == read && sameDays(f.days, at); })) {
    return *kept;
  }
  auto r = trustListOf(c, snap, at, read.agent, read.root);
  if (!r) return r.error();
  std::vector<std::pair<base::Time, int64_t>> days;
  days.reserve(r->Trusted.size() + r->Untrusted.size());
  for (const auto* list : {&r->Trusted, &r->Untrusted}) {
    for (const auto& a : *list) addDays(days, a.Certificate);
  }
  return k.Keep(trustListFrom{std::move(read), std::move(days)}, std::move(*r));
}

}  // namespace tools::certs
