// The read-only views: cert.list, cert.authority and trust.list, and the
// authority's shape other replies reuse. A view never fails on a partial
// problem: what cannot be read becomes a note.
#include <algorithm>
#include <limits>
#include <mutex>

#include <fmt/format.h>
#include <openssl/x509_vfy.h>

#include "host/truststore/reading.h"
#include "internal/fsutil/files.h"
#include "pki/authority.h"
#include "pki/checks.h"
#include "pki/current.h"
#include "pki/files.h"
#include "pki/material.h"
#include "tools/certs/internal.h"
#include "tools/core/kept.h"

namespace tools::certs {

pki::Summary emptySummary() { return pki::Summary{}; }

AuthorityStatus authority(const certcore::Certs& c) {
  // Kept in memory while its files are unchanged: a listing reads no key.
  return authorityOf(c, pki::Current(c.cd().authorityDir));
}

AuthorityStatus authorityOf(const certcore::Certs& c,
                            const base::Result<std::shared_ptr<const pki::Authority>>& opened) {
  return authorityOf(c, opened, c.now(), c.cd().trust.Current());
}

namespace {

// The descriptions of an authority's certificates: describing decodes names,
// key and fingerprint, and of a description only the days left move with
// the clock, so those are set at each use.
struct describedAuthority {
  pki::Summary root, intermediate;
  std::vector<pki::Summary> retired;  // one for each of the authority's Retired, in its order
  std::string rootPEM;
};

describedAuthority describe(const std::shared_ptr<const pki::Authority>& a) {
  const base::Time any;  // the days left are set at each use
  describedAuthority d{
      pki::Describe(a->Root, any), pki::Describe(a->Intermediate, any), {}, pki::CertPEM({a->Root})};
  for (const auto& r : a->Retired) d.retired.push_back(pki::Describe(r.Cert, any));
  return d;
}

std::string crlURL(const std::string& base, const pki::Cert& intermediate) {
  return pki::CRLURL(base, intermediate);
}

// Kept for the authority read last, whichever group of tools asks; never
// destroyed, so nothing it holds is freed after the process's OpenSSL.
LastOf<describedAuthority, std::shared_ptr<const pki::Authority>>& described() {
  static auto* kept = new LastOf<describedAuthority, std::shared_ptr<const pki::Authority>>(describe);
  return *kept;
}
LastOf<std::string, std::string, pki::Cert>& crlURLs() {
  static auto* kept = new LastOf<std::string, std::string, pki::Cert>(crlURL);
  return *kept;
}

// Whether this machine trusts a root, as the trust store last answered it,
// with the reading of the store it answered from: the answer is a question
// of that reading and the root alone. The store answers from its current
// reading, so an answer is kept only when that is still the reading held
// after asking.
struct trustAnswer {
  std::shared_ptr<const truststore::Reading> from;
  pki::Cert root;
  bool trusted = false;
};
std::mutex trustAnswerMu;
std::shared_ptr<const trustAnswer> lastTrustAnswer;

base::Result<bool> trustsRoot(const certcore::Certs& c,
                              const std::shared_ptr<const truststore::Reading>& held,
                              const pki::Cert& root) {
  std::shared_ptr<const trustAnswer> last;
  {
    std::lock_guard lock(trustAnswerMu);
    last = lastTrustAnswer;
  }
  if (last && last->from == held && last->root == root) return last->trusted;
  // The root opened already, not parsed again.
  const auto shared = truststore::Certificate::Share(root.get(), root.DER());
  if (shared.empty()) return base::Error::New("the authority has no root");
  base::Result<bool> trusted = c.cd().trust.Trusts(shared);
  if (trusted && c.cd().trust.Current() == held) {
    auto kept = std::make_shared<const trustAnswer>(trustAnswer{held, root, *trusted});
    std::lock_guard lock(trustAnswerMu);
    lastTrustAnswer = std::move(kept);
  }
  return trusted;
}

pki::Summary withDaysAt(pki::Summary s, base::Time at) {
  s.DaysLeft = pki::DaysLeft(s.NotAfter, at);
  return s;
}

}  // namespace

AuthorityStatus authorityOf(const certcore::Certs& c,
                            const base::Result<std::shared_ptr<const pki::Authority>>& opened, base::Time at,
                            const std::shared_ptr<const truststore::Reading>& trust) {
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
  const auto d = described().Get(*opened);
  s.Exists = true;
  s.Root = withDaysAt(d->root, at);
  s.Intermediate = withDaysAt(d->intermediate, at);
  s.RootKeyPresent = a->RootKeyPresent;
  s.RootPEM = d->rootPEM;
  s.Created = Stamp(a->Info.Created);
  // As Authority::ChainAt orders them: the retired still in their overlap.
  for (size_t i = 0; i < a->Retired.size(); ++i) {
    if (a->Retired[i].InOverlap(at)) s.Retired.push_back(withDaysAt(d->retired[i], at));
  }
  if (std::string base = c.cd().crlBase(); !base.empty() && !c.cd().revocationDir.empty()) {
    s.CRLURL = *crlURLs().Get(base, a->Intermediate);
  }
  base::Result<bool> trusted = trustsRoot(c, trust, a->Root);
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

// Empty when the entry keeps no key, its key is its certificate's or the
// key cannot be read (the tools that use it say why); else why not.
std::string keyVerdict(const certstore::Store& store, const certstore::Entry& e) {
  if (!e.KeyPresent) return "";
  auto key = store.Key(e.Name);
  if (!key) return "";
  base::Error err = keyOfLeaf(e, *key);
  return err ? err.Text() : "";
}

}  // namespace

std::shared_ptr<const chainJudgements::verdicts> chainJudgements::Get(
    const std::shared_ptr<const certstore::Listing>& listing,
    const std::shared_ptr<const truststore::Reading>& trust, const pki::Cert& root, base::Time at,
    const certstore::Store& store) {
  std::shared_ptr<const judged> k;
  {
    std::lock_guard lock(mu_);
    k = kept_;
  }
  if (k && k->listing == listing && k->trust == trust && k->root == root && at.sec >= k->from &&
      at.sec < k->until) {
    return std::shared_ptr<const verdicts>(k, &k->entries);
  }
  // Made from what it is kept under and nothing else.
  auto fresh = std::make_shared<judged>();
  fresh->listing = listing;
  fresh->trust = trust;
  fresh->root = root;
  fresh->from = at.sec;
  fresh->until = std::numeric_limits<int64_t>::max();
  const std::vector<pki::Cert> pool = certcore::Certs::trustedPool(*trust).first;
  for (const auto& c : pool) nextChange(c, at.sec, fresh->until);
  if (root) nextChange(root, at.sec, fresh->until);
  fresh->entries.chains.reserve(listing->Entries.size());
  fresh->entries.keys.reserve(listing->Entries.size());
  for (const auto& e : listing->Entries) {
    fresh->entries.chains.push_back(certcore::Certs::judge(pool, root, e, at));
    fresh->entries.keys.push_back(keyVerdict(store, e));
    nextChange(e.Leaf, at.sec, fresh->until);
    for (const auto& c : e.Chain) nextChange(c, at.sec, fresh->until);
  }
  {
    std::lock_guard lock(mu_);
    kept_ = fresh;
  }
  return std::shared_ptr<const verdicts>(fresh, &fresh->entries);
}

base::Result<mcp::Reply> certListReply(const certcore::Certs& c, chainJudgements& judged,
                                       KeptReply<CertListReply>& k) {
  // The store as last read while its files are unchanged: no certificate
  // is read or parsed again.
  auto current = c.cd().store.Current();
  if (!current) return current.error();
  const certstore::Listing& listing = **current;
  auto trust = c.cd().trust.Current();
  // One look at the authority's files serves its status and the root the
  // certificates are judged against.
  const base::Time at = c.now();
  auto opened = pki::Current(c.cd().authorityDir);
  const pki::Cert root = opened ? (*opened)->Root : pki::Cert();
  const auto judgements = judged.Get(*current, trust, root, at, c.cd().store);
  const auto used = c.inUseEach(listing.Entries);

  CertListReply r;
  r.Agent = c.reporter();
  if (!trust->pool) r.TrustNote = certcore::Certs::trustedPool(*trust).second;
  r.Authority = authorityOf(c, opened, at, trust);
  r.Certificates.reserve(listing.Entries.size());
  for (size_t i = 0; i < listing.Entries.size(); ++i) {
    // An entry whose key is not its certificate's is read whole, yet no
    // service can use it: it is listed with the entries that cannot be.
    if (const std::string& key = judgements->keys[i]; !key.empty()) {
      r.Unreadable.push_back({listing.Entries[i].Name, key});
      continue;
    }
    r.Certificates.push_back(c.info({}, root, listing.Entries[i], &judgements->chains[i], &used[i]));
  }
  for (const auto& [name, err] : listing.Errors) r.Unreadable.push_back({name, err.Text()});
  std::sort(r.Unreadable.begin(), r.Unreadable.end(),
            [](const certcore::Unreadable& a, const certcore::Unreadable& b) { return a.Name < b.Name; });
  // The answer is its own key: while it comes out the same, the bytes
  // encoded for it answer, and nothing that went into it can be missed.
  return k.Same(std::move(r));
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

// trust.list's reply, built from the reading at the time given.
base::Result<TrustListReply> trustListOf(const certcore::Certs& c,
                                         const std::shared_ptr<const truststore::Reading>& reading,
                                         base::Time at, Reporter agent, std::string root) {
  auto listing = anchors::Of(reading, at);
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

base::Result<TrustListReply> trustList(const certcore::Certs& c) {
  if (auto err = c.cd().trust.Available()) return err;
  const pki::Cert root = c.installationRoot();
  return trustListOf(c, c.cd().trust.Current(), c.now(), c.reporter(), root ? pki::Fingerprint(root) : "");
}

base::Result<mcp::Reply> trustListReply(const certcore::Certs& c, KeptReply<trustListFrom>& k) {
  // A listing read whole means the trust directory is there and readable,
  // which is all the usability check asks; only a failed one needs its
  // wording.
  auto reading = c.cd().trust.Current();
  if (!reading->listing.ok()) {
    if (auto err = c.cd().trust.Available()) return err;
    return reading->listing.error();
  }
  const base::Time at = c.now();
  const pki::Cert installed = c.installationRoot();
  trustListFrom::readings read{reading, installed ? pki::Fingerprint(installed) : "", c.reporter()};
  if (auto kept = k.Find([&](const trustListFrom& f) { return f.read == read && sameDays(f.days, at); })) {
    return *kept;
  }
  auto r = trustListOf(c, reading, at, read.agent, read.root);
  if (!r) return r.error();
  std::vector<std::pair<base::Time, int64_t>> days;
  days.reserve(r->Trusted.size() + r->Untrusted.size());
  for (const auto* list : {&r->Trusted, &r->Untrusted}) {
    for (const auto& a : *list) addDays(days, a.Certificate);
  }
  return k.Keep(trustListFrom{std::move(read), std::move(days)}, std::move(*r));
}

}  // namespace tools::certs
