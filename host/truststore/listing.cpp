// The reading side: the trusted and distrusted anchors with the origin that
// explains each, whether one certificate is trusted, the pool of everything
// trusted, and the numbering of hash-named copies. Nothing here writes or
// locks.
#include <algorithm>

#include "host/truststore/ops.h"
#include "host/truststore/reading.h"
#include "internal/fsutil/files.h"
#include "internal/ossl/ossl.h"

namespace truststore {

namespace {

// The entries of dir named by hash that hold exactly cert; the first only
// unless every one is asked for.
base::Result<std::vector<std::string>> copiesOf(const RootDir& h, std::string_view dir, std::string_view hash,
                                                const Certificate& cert, bool every) {
  std::vector<std::string> found;
  auto entries = readDir(h, rel(dir));
  // A directory that does not exist holds no copies, so the answer is an empty list; any other
  // failure goes to the caller.
  if (!entries.ok()) {
    if (isNotExist(entries.error())) return found;
    return entries.error();
  }
  for (const auto& e : *entries) {
    auto hn = parseHashName(e.name);
    // The name is compared before the file is opened, so a broken file under another hash cannot
    // disturb the search.
    if (!hn || hn->hash != hash) continue;
    std::string path = fsutil::Join(dir, e.name);
    auto certs = readCerts(h, path);
    // An unreadable file under this hash might hold the very certificate, so it ends the search
    // with an error; skipping it could report a copy as absent that is there.
    if (!certs.ok()) return base::Fail("{} cannot be read: {}", path, base::Cause(certs.error()));
    // The whole encoding is compared, because different certificates can share a subject and with
    // it the hash. One match among several certificates in a file is enough.
    bool holds = std::any_of(certs->begin(), certs->end(),
                             [&](const Certificate& c) { return c.DER() == cert.DER(); });
    if (!holds) continue;
    found.push_back(e.name);
    if (!every) break;
  }
  return found;
}

}  // namespace

// Tries PEM first and takes the bytes as one DER certificate only if PEM yielded none. A file that
// is neither gives an empty list, so an error from here means the file itself could not be read.
base::Result<std::vector<Certificate>> readCerts(const RootDir& h, std::string_view file) {
  auto bytes = readFile(h, rel(file));
  if (!bytes.ok()) return bytes.error();
  // A bad block after good ones costs only what follows it.
  auto parsed = ParseCertsPEM(*bytes);
  if (!parsed.certs.empty()) return std::move(parsed.certs);
  auto der = Certificate::FromDER(*bytes);
  if (der.ok()) return std::vector<Certificate>{std::move(*der)};
  return std::vector<Certificate>{};
}

// Both the directory and the file name must be the agent's own. In the managed directory
// quorvane-trust-corp-root.pem gives source "quorvane" and name "corp-root"; the same file name
// elsewhere keeps the label and gets no name.
void Store::originOf(std::string_view dir, std::string_view file, std::string_view label, std::string& source,
                     std::string& name) const {
  auto between = [&](std::string_view prefix) -> std::optional<std::string> {
    // The length check comes first so that prefix and suffix cannot overlap and the subtraction
    // below cannot wrap around. A name of just prefix and suffix passes with an empty middle and
    // still counts as the agent's own.
    if (file.size() < prefix.size() + kSourceSuffix.size() || !file.starts_with(prefix) ||
        !file.ends_with(kSourceSuffix)) {
      return std::nullopt;
    }
    return std::string(file.substr(prefix.size(), file.size() - prefix.size() - kSourceSuffix.size()));
  };
  std::string clean = fsutil::Join(dir, "");
  std::optional<std::string> own;
  if (clean == managedDirIn()) {
    own = between(kTrustPrefix);
  } else if (clean == untrustSrcIn()) {
    own = between(kUntrustPrefix);
  }
  if (own) {
    source = "quorvane";
    name = *own;
  } else {
    source = std::string(label);
    name.clear();
  }
}

// Adds to index whatever dir explains. A missing directory adds nothing, and an unreadable file is
// passed over: that costs a listing the origin of an anchor, not the anchor itself.
base::Error Store::indexDir(const RootDir& h, std::string_view dir, std::string_view label,
                            Index& index) const {
  auto entries = readDir(h, rel(dir));
  if (!entries.ok()) return isNotExist(entries.error()) ? base::Error() : entries.error();
  for (const auto& e : *entries) {
    if (e.dir) continue;
    Origin origin;
    originOf(dir, e.name, label, origin.source, origin.name);
    auto certs = readCerts(h, fsutil::Join(dir, e.name));
    if (!certs.ok()) continue;
    for (const auto& c : *certs) {
      // try_emplace leaves an existing entry alone, which makes the order in which directories are
      // indexed their ranking. Where two of the agent's own sources hold one certificate, the one
      // read last stays.
      auto [it, added] = index.byFingerprint.try_emplace(Fingerprint(c), origin);
      // The first directory that ships a certificate names its origin, but
      // the agent's own source says more than any other.
      if (!added && origin.source == "quorvane") it->second = origin;
    }
  }
  return {};
}

// Base directories go first, so a certificate shipped by both base and a package is listed as
// "base". Swapping the loops would change that.
base::Result<Index> Store::sourceIndex(const RootDir& h) const {
  Index index;
  for (const auto& dir : baseSources()) {
    if (auto err = indexDir(h, dir, "base", index)) return err;
  }
  for (const auto& dir : packageSources()) {
    if (auto err = indexDir(h, dir, "package", index)) return err;
  }
  return index;
}

// The trusted index has to be complete by now, as it fills the gaps last. An entry from an
// untrusted source is never replaced by it.
base::Result<Index> Store::untrustIndex(const RootDir& h, const Index& trusted) const {
  Index index;
  for (const auto& dir : baseUntrustSources()) {
    if (auto err = indexDir(h, dir, "base", index)) return err;
  }
  if (auto err = indexDir(h, untrustSrcIn(), "package", index)) return err;
  // A distrusted certificate that no untrusted source names still shows
  // where it was shipped from.
  for (const auto& [fp, origin] : trusted.byFingerprint) index.byFingerprint.try_emplace(fp, origin);
  return index;
}

// Makes one Anchor for each certificate, so a file with two gives two anchors under the same file
// name. A missing directory is an error here; list decides what it means for each of the two
// directories.
base::Result<std::vector<Anchor>> Store::read(const RootDir& h, std::string_view dir, const Index& index,
                                              std::vector<TrustCopy>* copies) const {
  auto entries = readDir(h, rel(dir));
  if (!entries.ok()) return entries.error();
  std::vector<Anchor> out;
  for (const auto& e : *entries) {
    if (!parseHashName(e.name)) continue;
    auto certs = readCerts(h, fsutil::Join(dir, e.name));
    // This runs before the file's anchors are appended, because out.size() is then the position of
    // the first of them. If the first file held two certificates, the second is recorded as
    // starting at 2. An unreadable file is recorded too, with a count of 0 and its error.
    if (copies != nullptr) {
      copies->push_back({e.name, out.size(), certs.ok() ? certs->size() : 0,
                         certs.ok() ? base::Error() : certs.error()});
    }
    if (!certs.ok()) continue;
    for (auto& c : *certs) {
      // "unknown" stays when no source holds the certificate, as for a copy placed by hand.
      Anchor a{c, e.name, "unknown", ""};
      if (auto it = index.byFingerprint.find(Fingerprint(c)); it != index.byFingerprint.end()) {
        a.Source = it->second.source;
        a.Name = it->second.name;
      }
      out.push_back(std::move(a));
    }
  }
  return out;
}

base::Result<Listing> Store::List() const { return list(nullptr); }

// Only the trusted directory is recorded in copies. The trusted index is built first because the
// untrusted one draws on it.
base::Result<Listing> Store::list(std::vector<TrustCopy>* copies) const {
  auto h = open();
  if (!h.ok()) return h.error();
  auto trustedIndex = sourceIndex(*h);
  if (!trustedIndex.ok()) return trustedIndex.error();
  auto trusted = read(*h, kTrustDir, *trustedIndex, copies);
  if (!trusted.ok()) return trusted.error();
  auto untrustedIndex = untrustIndex(*h, *trustedIndex);
  if (!untrustedIndex.ok()) return untrustedIndex.error();
  auto untrusted = read(*h, kUntrustDir, *untrustedIndex);
  if (!untrusted.ok()) {
    // A store without an untrusted directory distrusts nothing, whereas a missing trust directory
    // has already been returned as an error above.
    if (!isNotExist(untrusted.error())) return untrusted.error();
    untrusted = std::vector<Anchor>{};
  }
  return Listing{std::move(*trusted), std::move(*untrusted)};
}

base::Result<bool> Store::Trusts(const Certificate& cert) const {
  // The kept reading answers while the files it was read from are unchanged.
  if (auto kept = trustsKept(cert)) return std::move(*kept);
  auto h = open();
  if (!h.ok()) return h.error();
  // The subject hash limits the search to files that can hold cert. On this path a missing trust
  // directory answers false, unlike List and Pool, which fail.
  auto hash = SubjectHash(cert.RawSubject());
  if (!hash.ok()) return hash.error();
  auto copy = findCopy(*h, kTrustDir, *hash, cert);
  if (!copy.ok()) return copy.error();
  return !copy->empty();
}

base::Result<ossl::X509StorePtr> Store::Pool() const {
  auto h = open();
  if (!h.ok()) return h.error();
  auto entries = readDir(*h, rel(kTrustDir));
  if (!entries.ok()) return entries.error();
  // Clears what the OpenSSL calls below may leave in the thread's error queue, so that it is not
  // taken for the failure of a later call.
  ossl::ClearErrorOnReturn guard;
  ossl::X509StorePtr pool(X509_STORE_new());
  if (!pool) return base::Error::New("truststore: no memory for a certificate pool");
  for (const auto& e : *entries) {
    if (!parseHashName(e.name)) continue;
    auto certs = readCerts(*h, fsutil::Join(kTrustDir, e.name));
    if (!certs.ok()) continue;
    // The pool takes its own reference to each certificate, so it stays valid after certs is gone.
    for (const auto& c : *certs) X509_STORE_add_cert(pool.get(), c.get());
  }
  return pool;
}

// An empty string means no copy. The search stops at the first match in directory order, so
// unreadable files after it are not noticed.
base::Result<std::string> findCopy(const RootDir& h, std::string_view dir, std::string_view hash,
                                   const Certificate& cert) {
  auto found = copiesOf(h, dir, hash, cert, false);
  if (!found.ok()) return found.error();
  return found->empty() ? std::string() : found->front();
}

// Reads every file of the hash, so a single unreadable one fails the call even after a match.
base::Result<std::vector<std::string>> findCopies(const RootDir& h, std::string_view dir,
                                                  std::string_view hash, const Certificate& cert) {
  return copiesOf(h, dir, hash, cert, true);
}

// Goes by names alone and opens no file, so a number counts as used whatever its file holds. A
// missing directory is an error here.
base::Result<std::vector<Numbered>> numbers(const RootDir& h, std::string_view dir, std::string_view hash) {
  auto entries = readDir(h, rel(dir));
  if (!entries.ok()) return entries.error();
  std::vector<Numbered> out;
  for (const auto& e : *entries) {
    auto hn = parseHashName(e.name);
    if (hn && hn->hash == hash) out.push_back({hn->number, e.name});
  }
  // Leading zeros let two names share a number, as .1 and .001 do; the name then decides, which
  // keeps the order the same on every run.
  std::sort(out.begin(), out.end(), [](const Numbered& a, const Numbered& b) {
    return std::tie(a.number, a.entry) < std::tie(b.number, b.entry);
  });
  return out;
}

base::Result<uint64_t> nextFree(const RootDir& h, std::string_view dir, std::string_view hash) {
  auto used = numbers(h, dir, hash);
  if (!used.ok()) return used.error();
  // Walks the sorted numbers while each equals its position. With 0, 1 and 3 it stops at position
  // 2, where it meets 3, and gives 2; with 1 and 2, or with none, it gives 0.
  uint64_t pos = 0;
  while (pos < used->size() && (*used)[pos].number == pos) ++pos;
  return pos;
}

}  // namespace truststore
