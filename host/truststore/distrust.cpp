// Distrusting an anchor whoever put it there, so that it stays distrusted
// whatever a later rehash or package update does, and trusting again what
// the agent distrusted. Also finding an anchor by its fingerprint.
#include <algorithm>

#include "host/truststore/ops.h"
#include "internal/base/text.h"
#include "internal/fsutil/files.h"

namespace truststore {

namespace {

// The untrust id of a normalised fingerprint ("AB:CD:...").
std::string idOf(std::string_view fingerprint) {
  // Must give the same id as UntrustID gives for the certificate: distrust names the source file
  // by that one, and planUndistrust looks for the file by this one.
  std::string id;
  for (char c : fingerprint) {
    if (c == ':') continue;
    id += base::LowerASCII(c);
    // Sixteen hex digits are the first eight bytes, so "AB:CD:EF:01:23:45:67:89:..." becomes
    // "abcdef0123456789".
    if (id.size() == 16) break;
  }
  return id;
}

}  // namespace

// Looks through the trust directory first, then the base sources, then the package sources, and
// returns the first certificate whose full fingerprint matches. The fingerprint is normalised
// first, so its letter case and separators need not match the stored form.
base::Result<Certificate> Store::Find(std::string_view fingerprint) const {
  auto fp = NormalizeFingerprint(fingerprint);
  if (!fp.ok()) return fp.error();
  auto h = open();
  if (!h.ok()) return h.error();
  std::vector<std::string> dirs = {std::string(kTrustDir), std::string(kBaseTrusted)};
  for (auto& d : packageSources()) dirs.push_back(d);
  for (const auto& dir : dirs) {
    auto entries = readDir(*h, rel(dir));
    if (!entries.ok()) {
      // A directory that does not exist holds no anchors. Any other failure ends the search, since
      // "not found" would then be claimed without having looked everywhere.
      if (isNotExist(entries.error())) continue;
      return base::Fail("{} cannot be read: {}", at(dir), base::Cause(entries.error()));
    }
    for (const auto& e : *entries) {
      if (e.dir) continue;
      auto certs = readCerts(*h, fsutil::Join(dir, e.name));
      // One file that cannot be read or parsed does not hide the anchors in the files after it.
      if (!certs.ok()) continue;
      for (const auto& c : *certs) {
        if (Fingerprint(c) == *fp) return c;
      }
    }
  }
  return base::Fail("no authority with SHA-256 {} is in this trust store", *fp);
}

// Fills the plan step by step, so after an error it may be partly filled. The order of the checks
// decides which refusal the caller sees: the protected root comes before any directory is read,
// and the untrusted list before the trust directory.
base::Error Store::planDistrust(const RootDir& h, const Certificate& cert,
                                const std::vector<std::string>& protect, DistrustPlan& plan) const {
  plan.Cert = cert;
  plan.ID = UntrustID(cert);
  const std::string fp = Fingerprint(cert);
  const std::string cn = cert.CommonName();
  for (const auto& p : protect) {
    auto normal = NormalizeFingerprint(p);
    // Both sides are normalised, so a protected fingerprint written in lower case with spaces
    // still matches. An entry that does not normalise matches nothing and does not end the plan.
    if (normal.ok() && *normal == fp) {
      return base::Fail(
          "{} is this installation's own root; its own services and every machine that trusts it depend on "
          "it, so it is not distrusted",
          cn);
    }
  }
  if (!IsAuthority(cert)) {
    return base::Fail(
        "{} is neither a certificate authority nor self-signed, so no trust store holds it as an anchor", cn);
  }
  auto hash = SubjectHash(cert.RawSubject());
  if (!hash.ok()) return hash.error();

  // Being distrusted shows in two places, the hashed copy here and the source file below, and
  // either one alone is enough to refuse with ErrAlreadyDistrusted.
  auto distrusted = findCopy(h, kUntrustDir, *hash, cert);
  if (!distrusted.ok()) {
    return base::Fail("the untrusted list cannot be read, so nothing is changed: {}",
                      base::Cause(distrusted.error()));
  }
  if (!distrusted->empty()) {
    return base::Fail("{}: {} is on the untrusted list already, as {}", base::Cause(ErrAlreadyDistrusted), cn,
                      *distrusted);
  }
  const std::string source = untrustName(plan.ID);
  // Lstat does not follow links, so even a link that points nowhere counts as an existing source.
  // Only a clear "does not exist" lets the plan go on.
  auto st = h.Lstat(rel(source));
  if (st.ok())
    return base::Fail("{}: {} is distrusted already ({})", base::Cause(ErrAlreadyDistrusted), cn, at(source));
  if (!isNotExist(st.error()))
    return base::Fail("{} cannot be read: {}", at(source), base::Cause(st.error()));

  auto copy = findCopy(h, kTrustDir, *hash, cert);
  if (!copy.ok()) {
    return base::Fail("the trust directory cannot be read, so nothing is changed: {}",
                      base::Cause(copy.error()));
  }
  // An empty name is no error here: an authority that nothing trusts yet can be distrusted too.
  plan.Copy = *copy;
  auto added = addedAs(h, fp);
  if (!added.ok()) return added.error();
  plan.AddedAs = *added;
  // Asked while planning, so that a bundle that fails the check stops the deed before any file is
  // touched.
  if (auto err = checkBundle(h)) return err;

  auto bundle = readFile(h, rel(kBundle));
  if (!bundle.ok()) {
    if (!isNotExist(bundle.error()))
      return base::Fail("{} cannot be read: {}", Bundle(), base::Cause(bundle.error()));
  } else {
    auto blocks = bundleBlocks(*bundle);
    // Compared by DER, so differences in the text around or inside a PEM block do not matter. A
    // missing bundle leaves InBundle as it was.
    plan.InBundle =
        std::any_of(blocks.begin(), blocks.end(), [&](const BundleBlock& b) { return b.der == cert.DER(); });
  }
  return {};
}

// Returns the name under which the agent itself added this certificate, or an empty string if it
// did not. A missing directory also means it did not.
base::Result<std::string> Store::addedAs(const RootDir& h, const std::string& fingerprint) const {
  const std::string dir = managedDirIn();
  auto entries = readDir(h, rel(dir));
  if (!entries.ok()) {
    if (isNotExist(entries.error())) return std::string();
    return base::Fail("{} cannot be read: {}", at(dir), base::Cause(entries.error()));
  }
  for (const auto& e : *entries) {
    if (e.dir) continue;
    std::string source, name;
    originOf(dir, e.name, "", source, name);
    // Files from other sources in the same directory are passed over, because distrust removes the
    // file named here.
    if (source != "quorvane") continue;
    auto certs = readCerts(h, fsutil::Join(dir, e.name));
    if (!certs.ok()) continue;
    if (std::any_of(certs->begin(), certs->end(),
                    [&](const Certificate& c) { return Fingerprint(c) == fingerprint; })) {
      return name;
    }
  }
  return std::string();
}

// Takes no lock, so the answer is a preview that may be out of date by the time the caller acts on
// it.
base::Result<DistrustPlan> Store::PlanDistrust(const Certificate& cert,
                                               const std::vector<std::string>& protect) const {
  auto h = open();
  if (!h.ok()) return h.error();
  DistrustPlan plan;
  if (auto err = planDistrust(*h, cert, protect, plan)) return err;
  return plan;
}

Outcome<DistrustPlan> Store::Distrust(const Certificate& cert, const std::vector<std::string>& protect,
                                      base::Made& made) const {
  // Held from settling to the last step, so that no other holder of this lock can change the store
  // between the plan and the deed.
  std::lock_guard lock(changeLock());
  Outcome<DistrustPlan> out;
  auto h = open();
  if (!h.ok()) {
    out.err = h.error();
    return out;
  }
  if ((out.err = settle(*h))) return out;
  // Planned again under the lock: another change may have come between the
  // caller's plan and this deed.
  if ((out.err = planDistrust(*h, cert, protect, out.plan))) return out;
  Undo undo;
  // The inner call runs first, and its error goes to finish, which closes the deed either way: on
  // failure the files are put back and the change list is emptied.
  out.err = undo.finish(*h, distrust(*h, out.plan, out.change, undo), out.change, made);
  if (!out.err) made.Change("distrusted the authority with untrust id " + out.plan.ID);
  return out;
}

base::Error Store::distrust(const RootDir& h, const DistrustPlan& plan, Change& change, Undo& undo) const {
  const std::string pem = CertPEM({plan.Cert});
  // Neither create nor placeCopy is given any content; the bytes they write are the ones handed
  // over here, so this must come first.
  undo.writes(pem);
  // Every trusted copy goes, not only the first: a duplicate left behind
  // would keep the certificate trusted.
  if (auto err = untrustCopies(h, plan.Cert, true, change, undo)) return err;
  if (!plan.AddedAs.empty()) {
    const std::string added = managedName(plan.AddedAs);
    // Set aside rather than erased, so that a later step that fails can still bring the added
    // source back.
    if (auto err = undo.setAside(h, added)) return err;
    change.Removed.push_back(at(added));
  }
  if (auto err = mkdirAll(h, untrustSrcIn())) return err;
  const std::string source = untrustName(plan.ID);
  if (auto err = undo.create(h, source)) return err;
  change.Written.push_back(at(source));
  auto hash = SubjectHash(plan.Cert.RawSubject());
  if (!hash.ok()) return hash.error();
  auto copy = placeCopy(h, kUntrustDir, *hash, undo);
  if (!copy.ok()) return copy.error();
  change.Written.push_back(*copy);
  return {};
}

// Works from the source file that distrust wrote, not from the untrusted directory, so a
// certificate that is only in that directory is reported as not distrusted here.
base::Error Store::planUndistrust(const RootDir& h, std::string_view fingerprint,
                                  UndistrustPlan& plan) const {
  auto fp = NormalizeFingerprint(fingerprint);
  if (!fp.ok()) return fp.error();
  plan.ID = idOf(*fp);
  const std::string source = untrustName(plan.ID);
  auto certs = readCerts(h, source);
  if (!certs.ok()) {
    if (isNotExist(certs.error())) {
      return base::Fail(
          "no authority with SHA-256 {} was distrusted here; only those can be trusted again this way", *fp);
    }
    return base::Fail("{} cannot be read: {}", at(source), base::Cause(certs.error()));
  }
  // The file name carries only 16 of the 64 digits, so the whole fingerprint is compared. The file
  // is later removed whole, so a second certificate in it would lose its distrust as well.
  if (certs->size() != 1 || Fingerprint(certs->front()) != *fp) {
    return base::Fail("{} does not hold exactly the authority with SHA-256 {}; it is not changed here",
                      at(source), *fp);
  }
  plan.Cert = certs->front();
  auto hash = SubjectHash(plan.Cert.RawSubject());
  if (!hash.ok()) return hash.error();
  auto copy = findCopy(h, kUntrustDir, *hash, plan.Cert);
  if (!copy.ok()) {
    return base::Fail("the untrusted list cannot be read, so nothing is changed: {}",
                      base::Cause(copy.error()));
  }
  plan.Copy = *copy;
  auto index = sourceIndex(h);
  if (!index.ok()) return index.error();
  // Trust comes back only if a source other than the agent's own still offers the certificate.
  // Otherwise it ends up neither trusted nor distrusted.
  if (auto it = index->byFingerprint.find(*fp);
      it != index->byFingerprint.end() && it->second.source != "quorvane") {
    plan.Retrust = true;
    plan.Source = it->second.source;
  }
  if (!plan.Retrust) return {};
  auto trusted = findCopy(h, kTrustDir, *hash, plan.Cert);
  if (!trusted.ok()) {
    return base::Fail("the trust directory cannot be read, so nothing is changed: {}",
                      base::Cause(trusted.error()));
  }
  // A copy is in place already, so none is added. Source stays filled in although Retrust is now
  // false.
  if (!trusted->empty()) plan.Retrust = false;
  if (plan.Retrust) return checkBundle(h);
  return {};
}

base::Result<UndistrustPlan> Store::PlanUndistrust(std::string_view fingerprint) const {
  auto h = open();
  if (!h.ok()) return h.error();
  UndistrustPlan plan;
  if (auto err = planUndistrust(*h, fingerprint, plan)) return err;
  return plan;
}

Outcome<UndistrustPlan> Store::Undistrust(std::string_view fingerprint, base::Made& made) const {
  std::lock_guard lock(changeLock());
  Outcome<UndistrustPlan> out;
  auto h = open();
  if (!h.ok()) {
    out.err = h.error();
    return out;
  }
  if ((out.err = settle(*h))) return out;
  if ((out.err = planUndistrust(*h, fingerprint, out.plan))) return out;
  Undo undo;
  out.err = undo.finish(*h, undistrust(*h, out.plan, out.change, undo), out.change, made);
  if (!out.err) made.Change("took the authority with untrust id " + out.plan.ID + " off the untrusted list");
  return out;
}

base::Error Store::undistrust(const RootDir& h, const UndistrustPlan& plan, Change& change,
                              Undo& undo) const {
  auto hash = SubjectHash(plan.Cert.RawSubject());
  if (!hash.ok()) return hash.error();
  const std::string pem = CertPEM({plan.Cert});
  undo.writes(pem);
  // The copy may be gone while the source remains; then there is nothing to remove here.
  if (!plan.Copy.empty()) {
    if (auto err = removeCopies(h, kUntrustDir, *hash, {plan.Copy}, change, undo)) return err;
  }
  const std::string source = untrustName(plan.ID);
  if (auto err = undo.setAsideTo(h, source, fsutil::Join(LocalBase, "share"))) return err;
  change.Removed.push_back(at(source));
  if (!plan.Retrust) return {};
  auto copy = placeCopy(h, kTrustDir, *hash, undo);
  if (!copy.ok()) return copy.error();
  change.Written.push_back(*copy);
  // The block goes to the end of the bundle, so an anchor that was distrusted and trusted again
  // may stand in another place than before.
  auto changed = editBundle(h, appendBlock(plan.Cert, pem), undo);
  if (!changed.ok()) return changed.error();
  change.BundleChanged = *changed;
  return {};
}

}  // namespace truststore
