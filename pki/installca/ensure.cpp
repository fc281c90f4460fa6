#include "internal/base/log.h"
#include "internal/fsutil/write.h"
#include "internal/base/text.h"
#include "pki/checks.h"
#include "pki/devicetrust/installer.h"
#include "pki/installca/installca.h"

namespace installca {

namespace {

const std::string& firstOf(const std::string& a, const std::string& b) { return a.empty() ? b : a; }

base::Result<pki::Authority> settleAuthority(Report& r, const Config& c, const Plan& p) {
  std::optional<pki::Authority> a = p.Authority;
  if (p.PutBack) {
    pki::Settled settled;
    if (base::Error err = pki::Settle(c.AuthorityDir, &settled))
      return base::Fail("putting back the authority an interrupted rollover set aside: {}", base::Cause(err));
    r.Recovered = r.Recovered || settled.PutBack;
    auto reopened = pki::Open(c.AuthorityDir);
    if (!reopened.ok()) return reopened.error();
    a = std::move(*reopened);
  }
  if (p.Create) {
    base::Made created;
    auto made = pki::Create(c.AuthorityDir, firstOf(c.FQDN, c.Hostname), c.Rand, c.Now, created);
    if (!made.ok()) return made.error();
    for (const auto& w : created.Warnings) r.Warnings.push_back(w.Text());
    r.Created = true;
    a = std::move(*made);
  }
  if (p.Rollover) {
    const pki::Cert previous = a->Intermediate;
    auto next = pki::Rollover(*a, c.Rand, c.Now);
    if (!next.ok()) return base::Fail("rolling the intermediate over: {}", base::Cause(next.error()));
    a = std::move(*next);
    r.Rollover = RolloverResult{pki::Describe(previous, c.Now), pki::Describe(a->Intermediate, c.Now),
                                p.Rollover->OverlapUntil, p.RolloverReason};
  }
  if (!p.Prune.empty()) {
    // After a rollover this finds nothing: the rollover already left the
    // intermediates past their overlap behind.
    std::vector<std::string> removed;
    base::Error err = pki::Prune(*a, c.Now, &removed);
    r.Pruned.insert(r.Pruned.end(), removed.begin(), removed.end());
    if (err) return base::Fail("dropping retired intermediates: {}", base::Cause(err));
    auto reopened = pki::Open(c.AuthorityDir);
    if (!reopened.ok()) return reopened.error();
    a = std::move(*reopened);
  }
  // A crash inside an earlier Prune can leave ca-chain.pem naming an
  // intermediate that is gone.
  bool rewritten = false;
  if (base::Error err = pki::RepairChain(*a, c.Now, &rewritten))
    return base::Fail("rewriting the authority's ca-chain.pem: {}", base::Cause(err));
  return std::move(*a);
}

// An existing entry keeps its key; a new one gets a new P-256 key.
base::Result<pki::Key> serviceKey(const std::string& entry, bool exists, const Config& c) {
  if (exists) return c.Store.Key(entry);
  return pki::NewServiceKey(c.Rand);
}

base::Result<ServiceResult> carryOut(const pki::Authority& a, const std::vector<std::string>& names,
                                     const Config& c, const Step& s, std::vector<std::string>& warnings) {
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
    base::Made made;
    auto replaced = c.Store.Replace(s.Entry, *cert, chain, meta, made);
    if (!replaced.ok()) return replaced.error();
    for (const auto& w : made.Warnings) warnings.push_back(w.Text());
  } else {
    base::Made made;
    auto added = c.Store.Add(s.Entry, *cert, chain, meta, *key, made);
    if (!added.ok()) return added.error();
    for (const auto& w : made.Warnings) warnings.push_back(w.Text());
  }
  out.NotAfter = pki::NotAfter(*cert);
  out.SHA256 = pki::Fingerprint(*cert);
  return out;
}

base::Error publish(const pki::Authority& a, bool allLists, Report& r, const Config& c) {
  if (c.PublicDir.empty()) return {};
  std::vector<std::string> written;
  // Every run offers the installers; only files that differ are written.
  if (base::Error err = devicetrust::Publish(c.PublicDir, a.Root, &written)) {
    if (!fsutil::IsUnflushed(err)) return base::Fail("writing the root's device installers: {}", base::Cause(err));
    r.Warnings.push_back(fsutil::UnflushedWarning(err));
  }
  r.Published.insert(r.Published.end(), written.begin(), written.end());
  if (const auto lists = c.Lists()) {
    std::vector<std::string> issued;
    base::Made made;
    base::Error err = lists->Publish(a, c.Now, allLists, &issued, made);
    r.Lists.insert(r.Lists.end(), issued.begin(), issued.end());
    for (const auto& w : made.Warnings) r.Warnings.push_back(w.Text());
    if (err) return base::Fail("making the revocation lists: {}", base::Cause(err));
  }
  return {};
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
  return told({});
}

std::pair<Report, base::Error> Ensure(Config c) {
  c = defaults(std::move(c));
  Report r;
  pki::Settled settled;
  base::Error settleErr = Settle(c, &settled);
  // Only an authority put back is a recovery; the other leftovers are
  // logged and no more.
  r.Recovered = settled.PutBack;
  if (settleErr) return {std::move(r), std::move(settleErr)};
  // An entry the settle could not put right, or that a running process is
  // changing, is left out of the plan (planSteps) and named here.
  for (const auto& [name, err] : settled.Unsettled) r.Unsettled.emplace(name, err.Text());
  auto changing = certstore::changingEntries(c.Store.Dir);
  if (!changing.ok()) return {std::move(r), changing.error()};
  for (const auto& e : *changing) {
    if (e.Pid != 0 && r.Unsettled.count(e.Name) == 0) r.Changing.emplace(e.Name, e.Pid);
  }
  Plan p = PlanEnsure(c);
  if (base::Error err = p.Refusal()) return {std::move(r), std::move(err)};

  auto a = settleAuthority(r, c, p);
  if (!a.ok()) return {std::move(r), a.error()};
  r.Root = pki::Describe(a->Root, c.Now);

  for (const auto& s : p.Steps) {
    auto done = carryOut(*a, p.Names, c, s, r.Warnings);
    if (!done.ok())
      return {std::move(r), base::Fail("the {} certificate: {}", s.Entry, base::Cause(done.error()))};
    r.Services.push_back(std::move(*done));
  }
  if (base::Error err = publish(*a, r.Rollover.has_value(), r, c)) return {std::move(r), std::move(err)};

  if (p.Trust == "add") {
    auto root = truststore::Certificate::FromDER(a->Root.DER());
    base::Made made;
    auto added = root.ok() ? c.Trust->Add(kTrustName, *root, c.Now, made)
                           : base::Result<truststore::Change>(root.error());
    if (!added.ok())
      return {std::move(r), base::Fail("trusting the root on this machine: {}", base::Cause(added.error()))};
    r.Trust = "added";
    for (const auto& w : made.Warnings) r.Warnings.push_back(w.Text());
  } else if (p.Trust == "already") {
    r.Trust = "already";
  }
  return {std::move(r), base::Error()};
}

}  // namespace installca
