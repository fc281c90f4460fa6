/*
 * Keeps a certificate authority as a directory of files and signs service certificates with it.
 * Create builds the full set in a working directory and renames it into place; Open reads a set
 * back and accepts it only when its keys, certificates and signatures fit together. Both give an
 * Authority that carries the intermediate's key but not the root's. Issue signs with that key,
 * while the chain and signer lists add retired intermediates that are still in overlap.
 */
#include "pki/authority.h"

#include <cerrno>

#include <fmt/format.h>
#include <sys/stat.h>

#include "internal/base/text.h"
#include "internal/fsutil/bounded.h"
#include "internal/fsutil/files.h"
#include "internal/jsonio/decode.h"
#include "internal/jsonio/encode.h"
#include "pki/checks.h"
#include "pki/material.h"
#include "pki/summary.h"

namespace pki {

// Declared extern in the header, each is one object for the whole program, which comparing by
// identity needs.
const base::Error ErrNoAuthority = base::Error::New("this installation has no certificate authority yet");
const base::Error ErrSetAside =
    base::Error::New("an intermediate rollover was interrupted and the authority is set aside");
const base::Error ErrNoRootKey = base::Error::New("the root key is not on this machine");

namespace {

constexpr auto kHour = std::chrono::hours(1);
constexpr auto kDay = std::chrono::hours(24);

// Only for subject names: authority.json records the host name as given, even when it is empty.
std::string hostOrUnnamed(const std::string& hostname) {
  return hostname.empty() ? "unnamed host" : hostname;
}

base::Error inconsistent(const std::string& dir, const char* key, const char* cert) {
  return base::Error::New(
      fmt::format("the authority in {} is inconsistent: {} does not belong to {}", dir, key, cert));
}

}  // namespace

// For /srv/demo/pki this gives /srv/demo/.pki.previous. Both names share a parent, so a directory
// can normally move between them by a plain rename.
std::string previousDir(const std::string& dir) {
  return fsutil::Join(fsutil::Dir(dir), "." + fsutil::Base(dir) + ".previous");
}

base::Result<Authority> Open(const std::string& dir) {
  auto st = fsutil::Stat(dir);
  if (!st.ok()) {
    // Only a missing directory can mean there is no authority. Any other failure, such as a denied
    // permission, is returned as it is, so an unreadable authority is not taken for an absent one.
    if (st.error().Errno() != ENOENT) return st.error();
    const std::string prev = previousDir(dir);
    // Looked for before answering ErrNoAuthority, which would tell the caller to start afresh
    // while the real authority waits under the other name.
    if (fsutil::Exists(prev)) return base::Fail("{}: {}", base::Cause(ErrSetAside), prev);
    return ErrNoAuthority;
  }
  Authority a;
  a.Dir = dir;
  auto root = readCert(fsutil::Join(dir, "root.crt"));
  if (!root.ok()) return base::Fail("the authority in {} is incomplete: {}", dir, base::Cause(root.error()));
  auto inter = readCert(fsutil::Join(dir, "intermediate.crt"));
  if (!inter.ok())
    return base::Fail("the authority in {} is incomplete: {}", dir, base::Cause(inter.error()));
  auto interKey = readKey(fsutil::Join(dir, "intermediate.key"));
  if (!interKey.ok())
    return base::Fail("the authority in {} cannot sign: {}", dir, base::Cause(interKey.error()));
  // A key that does not belong here could still sign, but what it signed would not verify against
  // this intermediate.
  if (!KeyMatches(*inter, *interKey)) return inconsistent(dir, "intermediate.key", "intermediate.crt");
  if (!SignedBy(*inter, *root)) {
    return base::Error::New(
        fmt::format("the authority in {} is inconsistent: the intermediate is not signed by the root", dir));
  }
  {
    // The root key is read only to prove it belongs to root.crt and goes out of scope with this
    // block; just the flag is kept. Its absence is normal, but a key that is there and cannot be
    // read fails the opening.
    auto rootKey = readKey(fsutil::Join(dir, "root.key"));
    if (rootKey.ok()) {
      if (!KeyMatches(*root, *rootKey)) return inconsistent(dir, "root.key", "root.crt");
      a.RootKeyPresent = true;
    } else if (rootKey.error().Errno() != ENOENT) {
      return rootKey.error();
    }
  }
  // A missing or damaged authority.json only leaves Info empty.
  if (auto text = fsutil::ReadBounded(fsutil::Join(dir, "authority.json"), fsutil::kMaxOwnFile); text.ok()) {
    // Decoded into a local first, so a file that fails halfway leaves none of its fields in the
    // authority.
    pki::Info info;
    if (!jsonio::Decode(*text, info)) a.Info = info;
  }
  // Unlike authority.json, a failure here fails the opening: going on would silently leave retired
  // intermediates out of ChainAt and Signers.
  auto retired = readRetired(dir, *root);
  if (!retired.ok()) return retired.error();
  a.Root = *root;
  a.Intermediate = *inter;
  a.interKey = *interKey;
  a.Retired = std::move(*retired);
  return a;
}

base::Result<Authority> Create(const std::string& dir, const std::string& hostname, const Rand& rand,
                               base::Time now, base::Made& made) {
  if (now.IsZero()) now = base::Time::Now();
  // Lstat does not follow links, so even a link pointing nowhere counts as existing.
  if (fsutil::Lstat(dir).ok()) {
    return base::Error::New(fmt::format("{} already exists; an authority is never made over another", dir));
  }
  const std::string prev = previousDir(dir);
  if (fsutil::Lstat(prev).ok()) {
    return base::Fail("{}: {} holds the authority a rollover set aside; it is put back, never replaced",
                      base::Cause(ErrSetAside), prev);
  }
  const std::string parent = fsutil::Dir(dir);
  if (auto err = fsutil::MkdirAll(parent, 0700)) return err;
  // All files are written here first. The name dir does not exist until the rename, so a failure
  // on the way leaves no half-made authority under it.
  auto workPath = makeWorkDir(dir, ".new-", rand);
  if (!workPath.ok()) return workPath.error();
  WorkDir work(*workPath);

  // One suffix serves both names: it pairs this root with its intermediate and tells them from
  // another authority made for the same host.
  auto suffix = randomHex(rand, 4);
  if (!suffix.ok()) return suffix.error();
  const std::string host = hostOrUnnamed(hostname);
  const Subject org{{"Quorvane"}, {"Installation authority"}, {}};

  auto rootKey = newECKey("P-384");
  if (!rootKey.ok()) return rootKey.error();
  CertTemplate rt;
  rt.Subject = org;
  rt.Subject.CommonName = fmt::format("Quorvane {} Root {}", host, *suffix);
  // Starting an hour back keeps a machine whose clock runs slightly behind from finding the
  // certificate not yet valid.
  rt.NotBefore = now.Add(-kHour);
  // 7300 days is twenty years of 365 days against the intermediate's five (1825), so the root can
  // sign several intermediates in turn.
  rt.NotAfter = now.Add(7300 * kDay);
  rt.KeyUsage = kDigitalSignature | kCertSign | kCRLSign;
  rt.BasicConstraintsValid = true;
  rt.IsCA = true;
  // Allows one intermediate below the root, so a further authority under that intermediate would
  // not verify.
  rt.MaxPathLen = 1;
  auto root = sign(rand, rt, Cert(), *rootKey, *rootKey);
  if (!root.ok()) return root.error();

  auto interKey = newECKey("P-384");
  if (!interKey.ok()) return interKey.error();
  Subject is = org;
  is.CommonName = fmt::format("Quorvane {} Intermediate {}", host, *suffix);
  // Of the two keys, the first is the one certified and the second the one that signs. Open checks
  // this same pairing with KeyMatches and SignedBy.
  auto inter =
      sign(rand, intermediateTemplate(is, now.Add(-kHour), now.Add(1825 * kDay)), *root, *interKey, *rootKey);
  if (!inter.ok()) return inter.error();

  auto info = jsonio::EncodeIndented(pki::Info{now, hostname});
  if (!info.ok()) return info.error();
  auto rootPEM = KeyPEM(*rootKey);
  if (!rootPEM.ok()) return rootPEM.error();
  auto interPEM = KeyPEM(*interKey);
  if (!interPEM.ok()) return interPEM.error();
  struct File {
    const char* name;
    std::string_view data;
    mode_t mode;
  };
  // The table below holds views, not copies, so these strings need names of their own: temporaries
  // would be gone before the files are written.
  const std::string rootCrt = CertPEM({*root}), interCrt = CertPEM({*inter});
  const std::string chain = CertPEM({*inter, *root});
  const File files[] = {{"root.key", rootPEM->view(), 0600}, {"intermediate.key", interPEM->view(), 0600},
                        {"root.crt", rootCrt, 0644},         {"intermediate.crt", interCrt, 0644},
                        {"ca-chain.pem", chain, 0644},       {"authority.json", *info, 0644}};
  for (const auto& f : files) {
    if (auto err = WriteWorkFile(fsutil::Join(work.path(), f.name), f.data, f.mode)) return err;
  }
  // Done before the rename, so the directory never appears under its final name with a wider mode.
  if (::chmod(work.path().c_str(), 0700) != 0) return base::Error::FromErrno(errno, "chmod " + work.path());

  // The whole set appears in one step. The Lstat check above may be out of date by now, but a
  // directory that already holds files makes the rename fail instead of being replaced.
  if (auto cause = fsutil::Rename(work.path(), dir)) {
    return base::Fail("another authority appeared in {} while this one was being made: {}", dir,
                      base::Cause(cause));
  }
  work.published();
  made.Change("made the certificate authority in " + dir);
  // The authority is in place: a failed flush from here on is a warning,
  // and the answer is what was written, not a reading that could fail.
  if (auto err = fsutil::FlushDir(parent)) made.Warn(base::kUnflushed, fsutil::MadeButUnflushed(err));
  Authority a;
  a.Dir = dir;
  a.Info = pki::Info{now, hostname};
  a.Root = *root;
  a.RootKeyPresent = true;
  a.Intermediate = *inter;
  a.interKey = *interKey;
  return a;
}

base::Result<Cert> Authority::Issue(IssueRequest req) const {
  if (req.Now.IsZero()) req.Now = base::Time::Now();
  if (usages(req.Purpose).empty()) {
    return base::Error::New(
        fmt::format("purpose {} is not one of {}", base::Quote(req.Purpose), base::ListV(Purposes())));
  }
  if (req.Names.empty()) return base::Error::New("a service certificate needs at least one name");
  if (std::string weak = WeakKey(req.PublicKey.get()); !weak.empty()) return base::Error::New(weak);
  const base::Time interEnd = NotAfter(Intermediate);
  // The end itself counts as over: at exactly interEnd nothing is issued.
  if (!(req.Now < interEnd)) {
    return base::Error::New(
        fmt::format("the intermediate {} ended on {}; nothing is issued from it, and a new one must be "
                    "signed by the root",
                    CommonName(Intermediate), base::FormatRFC3339(interEnd)));
  }
  CertTemplate t;
  t.Subject.Organization = {"Quorvane"};
  t.Subject.CommonName = req.CommonName;
  // An intermediate from Create is dated back by the same hour, so a certificate issued right
  // after it does not start before its issuer.
  t.NotBefore = req.Now.Add(-kHour);
  // With 100 days left on the intermediate the certificate gets 100 days, not 365: one that
  // outlived its issuer would stop verifying early anyway.
  t.NotAfter = std::min(req.Now.Add(kServiceLifetimeDays * kDay), interEnd);
  t.KeyUsage = kDigitalSignature | kKeyEncipherment;
  t.ExtKeyUsage = usages(req.Purpose);
  t.BasicConstraintsValid = true;
  // Addresses need a list of their own, because clients match an IP address against IP entries and
  // not against DNS names.
  SplitNames names = splitNames(req.Names);
  t.DNSNames = std::move(names.DNS);
  t.IPAddresses = std::move(names.IPs);
  // Built from the signing intermediate, so the certificate goes on pointing at its own issuer's
  // list after a later rollover.
  if (!req.CRLBase.empty()) t.CRLDistributionPoints = {CRLURL(req.CRLBase, Intermediate)};
  return sign(req.Rand, t, Intermediate, req.PublicKey, interKey);
}

// The root is left out: a client has to hold it already to trust it, so sending it proves nothing.
std::vector<Cert> Authority::Chain() const { return {Intermediate}; }

std::vector<Cert> Authority::ChainAt(base::Time now) const {
  std::vector<Cert> out = {Intermediate};
  for (const auto& r : Retired) {
    if (r.InOverlap(now)) out.push_back(r.Cert);
  }
  return out;
}

// Retired intermediates do not count, even in overlap: a certificate one of them signed gives
// false.
bool Authority::Issued(const Cert& c) const { return SignedBy(c, Intermediate); }

std::vector<Signer> Authority::Signers(base::Time now) const {
  std::vector<Signer> out = {{IssuerID(Intermediate), Intermediate, interKey, true}};
  // Retired ones keep their key here because certificates they issued may still be in use, and
  // each is checked against a list from its own issuer.
  for (const auto& r : Retired) {
    if (r.InOverlap(now)) out.push_back({r.ID, r.Cert, r.key, false});
  }
  return out;
}

std::chrono::nanoseconds Lifetime(const Cert& c) { return NotAfter(c).Sub(NotBefore(c)); }

// A certificate of 365 days and one hour becomes due with less than 121 days, 16 hours and 20
// minutes left. Once it has expired the remainder is negative, so it stays due.
bool NeedsRenewal(const Cert& c, base::Time now) { return NotAfter(c).Sub(now) < Lifetime(c) / 3; }

base::Result<Key> NewServiceKey(const Rand&) { return newECKey("P-256"); }

}  // namespace pki
