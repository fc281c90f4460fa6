// Adding an authority under a name of the caller's choosing, and taking back
// exactly what an add wrote: the source the agent remembers the name by, the
// hash-named copy and the bundle block.
#include <algorithm>
#include <cerrno>

#include <fmt/format.h>
#include <sys/stat.h>

#include "host/truststore/ops.h"
#include "internal/base/text.h"
#include "internal/fsutil/files.h"

namespace truststore {

namespace {

// The longest name accepted, in bytes: 63 letters pass and 64 are refused.
constexpr size_t kMaxName = 63;

// "^[a-z0-9][a-z0-9._-]*$"
bool namePattern(std::string_view name) {
  // Plain range comparisons keep the answer independent of the locale, which islower would not.
  auto lowerOrDigit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  // The empty test has to come first, since name[0] is read right after it. The first character
  // may not be a dot, underscore or hyphen, which later ones may.
  if (name.empty() || !lowerOrDigit(name[0])) return false;
  return std::all_of(name.begin(), name.end(),
                     [&](char c) { return lowerOrDigit(c) || c == '.' || c == '_' || c == '-'; });
}

// The number is printed without padding, so 7 under abcd1234 becomes abcd1234.7 and not
// abcd1234.007.
std::string copyName(std::string_view hash, uint64_t n) { return fmt::format("{}.{}", hash, n); }

}  // namespace

// The name ends up inside the file name of the source, so a slash or ".." must be refused before a
// path is built from it. An empty error means the name is accepted.
base::Error CheckName(std::string_view name) {
  if (name.empty()) return base::Error::New("name: give the authority a name");
  // The pattern lets dots through one at a time, so "a..b" matches it and needs the separate
  // search.
  if (name.size() > kMaxName || !namePattern(name) || name.find("..") != std::string_view::npos) {
    return base::Fail(
        "name: {} is not a name; use at most {} lower-case letters, digits, dot, underscore and hyphen",
        base::QuoteN(name, 80), kMaxName);
  }
  return {};
}

// Holds the refusals that need no certificate, so a caller can learn of them early. The name is
// checked first because the source path is made from it.
base::Error Store::precheckAdd(const RootDir& h, std::string_view name) const {
  if (auto err = CheckName(name)) return err;
  std::string source = managedName(name);
  auto st = h.Lstat(rel(source));
  if (st.ok()) {
    return base::Fail("an authority named {} was already added; remove it first or choose another name",
                      name);
  }
  // A source that does not exist is the good case. Another failure leaves it unknown whether the
  // name is taken, so it stops the add.
  if (!isNotExist(st.error()))
    return base::Fail("{} cannot be read: {}", at(source), base::Cause(st.error()));
  // The listings are thrown away; what counts is whether they can be read. A missing directory
  // passes, as it holds no copies and placeCopy makes the one it needs.
  for (std::string_view dir : {kUntrustDir, kTrustDir}) {
    auto entries = readDir(h, rel(dir));
    if (!entries.ok() && !isNotExist(entries.error())) {
      return base::Fail("{} cannot be read, so nothing is added: {}", at(dir), base::Cause(entries.error()));
    }
  }
  return checkBundle(h);
}

// The first check that fails decides the message. The untrusted list is searched before the trust
// directory, so a certificate found in both is reported as untrusted.
base::Error Store::checkAdd(const RootDir& h, std::string_view name, const Certificate& cert,
                            base::Time now) const {
  if (auto err = precheckAdd(h, name)) return err;
  const std::string cn = cert.CommonName();
  if (!IsAuthority(cert)) {
    return base::Fail(
        "{} is neither a certificate authority nor self-signed; trust the authority that issued it instead",
        cn);
  }
  // The start of the validity is not looked at, so a certificate that becomes valid next month is
  // accepted. One that ends exactly now still passes.
  if (base::Time end = cert.NotAfter(); now > end)
    return base::Fail("{} expired on {}", cn, base::FormatRFC3339(end));
  if (std::string weak = WeakKey(X509_get0_pubkey(cert.get())); !weak.empty()) return base::Error::New(weak);
  auto hash = SubjectHash(cert.RawSubject());
  if (!hash.ok()) return hash.error();
  // The lookup has three outcomes: an error, an empty string when no copy matches, or the name of
  // the matching entry, which goes into the message.
  auto distrusted = findCopy(h, kUntrustDir, *hash, cert);
  if (!distrusted.ok()) {
    return base::Fail("the untrusted list cannot be read, so nothing is added: {}",
                      base::Cause(distrusted.error()));
  }
  if (!distrusted->empty()) {
    return base::Fail("{} is in the untrusted list ({}); it is not trusted while it is there", cn,
                      *distrusted);
  }
  auto trusted = findCopy(h, kTrustDir, *hash, cert);
  if (!trusted.ok()) {
    return base::Fail("the trust directory cannot be read, so nothing is added: {}",
                      base::Cause(trusted.error()));
  }
  if (!trusted->empty())
    return base::Fail("{}: {} is trusted already, as {}", base::Cause(ErrAlreadyTrusted), cn, *trusted);
  return {};
}

// Takes no lock, so the answer can be out of date by the time Add runs; Add repeats the checks
// under its own lock.
base::Error Store::PrecheckAdd(std::string_view name) const {
  auto h = open();
  if (!h.ok()) return h.error();
  return precheckAdd(*h, name);
}

base::Error Store::CheckAdd(std::string_view name, const Certificate& cert, base::Time now) const {
  auto h = open();
  if (!h.ok()) return h.error();
  return checkAdd(*h, name, cert, now);
}

// The lock is held from before the store is opened until the result is returned, so the checks and
// the writes see one state. A failure in settle ends the change before add runs.
base::Result<Change> Store::Add(std::string_view name, const Certificate& cert, base::Time now,
                                base::Made& made) const {
  std::lock_guard lock(changeLock());
  auto h = open();
  if (!h.ok()) return h.error();
  if (auto err = settle(*h)) return err;
  Undo undo;
  Change change;
  // add runs to its end while the arguments are evaluated, so finish is handed its outcome, good
  // or bad, and an undo that knows each recorded step. The success line below is reached only if
  // finish reports no error.
  if (auto err = undo.finish(*h, add(*h, name, cert, now, change, undo), change, made)) return err;
  made.Change("trusted the authority added as " + std::string(name));
  return change;
}

// Writes the source, then the hash-named copy, then the bundle. A failing step just returns: what
// was done so far is recorded in undo, and finish deals with it.
base::Error Store::add(const RootDir& h, std::string_view name, const Certificate& cert, base::Time now,
                       Change& change, Undo& undo) const {
  // Checked again under the lock: the caller's check may be stale by now.
  if (auto err = checkAdd(h, name, cert, now)) return err;
  auto hash = SubjectHash(cert.RawSubject());
  if (!hash.ok()) return hash.error();
  const std::string pem = CertPEM({cert});
  // Both files created below get this text, which is why create takes no content.
  undo.writes(pem);
  if (auto err = mkdirAll(h, managedDirIn())) return err;
  const std::string source = managedName(name);
  if (auto err = undo.create(h, source)) return err;
  // Noted after the create succeeded, so Written does not name a file that was not made.
  change.Written.push_back(at(source));
  auto copy = placeCopy(h, kTrustDir, *hash, undo);
  if (!copy.ok()) return copy.error();
  change.Written.push_back(*copy);
  // False without an error is a normal answer: the bundle is missing, or it holds this certificate
  // already.
  auto changed = editBundle(h, appendBlock(cert, pem), undo);
  if (!changed.ok()) return changed.error();
  change.BundleChanged = *changed;
  return {};
}

// Takes the lowest unused number for the hash: with .0 and .2 present the copy becomes .1. The
// path returned is the one to show to the user, not the one relative to the root.
base::Result<std::string> Store::placeCopy(const RootDir& h, std::string_view dir, std::string_view hash,
                                           Undo& undo) const {
  if (auto err = mkdirAll(h, dir)) return err;
  auto n = nextFree(h, dir, hash);
  if (!n.ok()) return n.error();
  std::string target = fsutil::Join(dir, copyName(hash, *n));
  if (auto err = undo.create(h, target)) return err;
  return at(target);
}

base::Result<Certificate> Store::managed(const RootDir& h, std::string_view name) const {
  std::string source = managedName(name);
  auto certs = readCerts(h, source);
  if (!certs.ok()) {
    if (isNotExist(certs.error())) {
      return base::Fail("no authority named {} was added here; only those can be removed", name);
    }
    return base::Fail("the authority added as {} cannot be read: {}", name, base::Cause(certs.error()));
  }
  // An add writes one certificate per source. With none or several it is unclear which one to stop
  // trusting, so the file is left alone.
  if (certs->size() != 1) {
    return base::Fail("{} holds {} certificates, not one; it is not changed here", at(source), certs->size());
  }
  return certs->front();
}

base::Result<Certificate> Store::Managed(std::string_view name) const {
  if (auto err = CheckName(name)) return err;
  auto h = open();
  if (!h.ok()) return h.error();
  return managed(*h, name);
}

// The certificate is read back from the source first, because its subject hash and DER are what
// find the copy and the blocks. The source itself goes last.
base::Result<Change> Store::Remove(std::string_view name, base::Made& made) const {
  if (auto err = CheckName(name)) return err;
  std::lock_guard lock(changeLock());
  auto h = open();
  if (!h.ok()) return h.error();
  if (auto err = settle(*h)) return err;
  auto cert = managed(*h, name);
  if (!cert.ok()) return cert.error();
  Undo undo;
  Change change;
  // Only what an add wrote goes: its first copy, its blocks and its source.
  base::Error err = untrustCopies(*h, *cert, false, change, undo);
  if (!err) {
    err = undo.setAside(*h, managedName(name));
    if (!err) change.Removed.push_back(at(managedName(name)));
  }
  // finish gets the outcome so far, and its answer replaces it, so an error from either stage is
  // returned here.
  if ((err = undo.finish(*h, std::move(err), change, made))) return err;
  made.Change("stopped trusting the authority added as " + std::string(name));
  return change;
}

// everyCopy chooses between all matching copies and the first one; the bundle loses all blocks of
// the certificate in both cases.
base::Error Store::untrustCopies(const RootDir& h, const Certificate& cert, bool everyCopy, Change& change,
                                 Undo& undo) const {
  auto hash = SubjectHash(cert.RawSubject());
  if (!hash.ok()) return hash.error();
  std::vector<std::string> copies;
  // The copies are looked up before the bundle is edited, so a directory that cannot be read
  // leaves the bundle untouched.
  if (everyCopy) {
    auto all = findCopies(h, kTrustDir, *hash, cert);
    if (!all.ok()) return all.error();
    copies = std::move(*all);
  } else {
    auto first = findCopy(h, kTrustDir, *hash, cert);
    if (!first.ok()) return first.error();
    if (!first->empty()) copies.push_back(*first);
  }
  auto changed = editBundle(h, cutBlocks(cert.DER()), undo);
  if (!changed.ok()) return changed.error();
  change.BundleChanged = *changed;
  // A copy that is already gone is no error, and with nothing removed there is no gap to renumber.
  if (copies.empty()) return {};
  return removeCopies(h, kTrustDir, *hash, copies, change, undo);
}

base::Error Store::removeCopies(const RootDir& h, std::string_view dir, std::string_view hash,
                                const std::vector<std::string>& entries, Change& change, Undo& undo) const {
  // Every copy is set aside before the one renumbering pass, so that no
  // set-aside name is taken twice and the rollback can bring each back.
  for (const auto& entry : entries) {
    std::string path = fsutil::Join(dir, entry);
    if (auto err = undo.setAside(h, path)) return err;
    change.Removed.push_back(at(path));
  }
  // undo hears of a rename before it happens, and again below once it is done.
  Compacted done = compact(h, dir, hash, [&](const std::string& from, const std::string& to) {
    return undo.willRename(h, from, to);
  });
  // Runs even when compact stopped early, so that the renames made before the error can be
  // reversed. The strings are used for the report before they are moved into undo.
  for (auto& [from, to] : done.renames) {
    change.Renamed.push_back(at(from) + " -> " + at(to));
    undo.renamed(std::move(from), std::move(to));
  }
  return done.err;
}

// Closes gaps so the numbers run from 0 upwards: OpenSSL tries .0, .1 and so on and stops at the
// first one missing. On an error, renames still lists what was done.
Compacted compact(const RootDir& h, std::string_view dir, std::string_view hash,
                  const std::function<base::Error(const std::string&, const std::string&)>& before) {
  Compacted out;
  auto used = numbers(h, dir, hash);
  if (!used.ok()) {
    out.err = used.error();
    return out;
  }
  for (uint64_t pos = 0; pos < used->size(); ++pos) {
    const Numbered& n = (*used)[pos];
    // Entries already in place stay. With 0, 2 and 3 left, the first is skipped, 2 becomes 1, and
    // 3 then takes the 2 just vacated.
    if (n.number == pos) continue;
    // The entry's own name is renamed, so a copy written as abcd1234.007
    // moves too.
    std::string from = fsutil::Join(dir, n.entry);
    std::string to = fsutil::Join(dir, copyName(hash, pos));
    // Two spellings of one number (abcd1234.1 and abcd1234.01) could make a
    // target that exists; a rename must never replace a copy.
    if (h.Lstat(rel(to)).ok()) {
      // Shaped like a failed rename, so callers can recognise it by its errno.
      out.err = base::Error::FromErrno(EEXIST, "rename " + h.Host(rel(from)) + " " + h.Host(rel(to)));
      return out;
    }
    if (before) {
      if (auto err = before(from, to)) {
        out.err = err;
        return out;
      }
    }
    if (auto err = h.Rename(rel(from), rel(to))) {
      out.err = err;
      return out;
    }
    out.renames.emplace_back(std::move(from), std::move(to));
  }
  return out;
}

}  // namespace truststore
