/*
 * Reads and writes certificates and keys on disk, and loads the intermediates that have been
 * retired. readCert and readKey name the path when parsing fails; readRetired builds on both and
 * accepts an entry only if its certificate, key, directory name and the root agree. IssuerID links
 * the parts, since it names both a retired intermediate's directory and its CRL.
 */
#include "pki/files.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <sys/stat.h>

#include "internal/base/text.h"
#include "internal/fsutil/bounded.h"
#include "internal/fsutil/files.h"
#include "internal/fsutil/hidden.h"
#include "internal/fsutil/keyfile.h"
#include "internal/jsonio/decode.h"
#include "pki/checks.h"
#include "pki/material.h"

namespace pki {

// A file that is in place but whose directory flush failed counts as written: Keep leaves a
// warning in made instead of returning an error.
base::Error WriteFileSync(const std::string& path, std::string_view data, mode_t mode, base::Made& made) {
  return made.Keep(fsutil::WriteFileAtomic(path, data, mode));
}

// Here a failed directory flush is returned as an error, although the file already stands under
// its name by then.
base::Error WriteWorkFile(const std::string& path, std::string_view data, mode_t mode) {
  fsutil::AtomicOptions opts;
  opts.dir_sync = fsutil::DirSync::kNone;  // flushed below, its failure the write's own
  if (auto err = fsutil::WriteFileAtomic(path, data, mode, opts)) return err;
  return fsutil::FlushDir(fsutil::Dir(path));
}

// The new directory is made beside dir, in the same parent, and is open to its owner alone.
base::Result<std::string> makeWorkDir(const std::string& dir, const char* kind, const Rand& rand) {
  const std::string parent = fsutil::Dir(dir);
  const auto form = fsutil::HiddenForm::Marked(kind);
  for (int attempt = 0;; ++attempt) {
    auto token = randomHex(rand, 8);
    if (!token.ok()) return token.error();
    std::string path = fsutil::Join(parent, form.Name(fsutil::Base(dir), *token));
    base::Error err = fsutil::Mkdir(path, 0700);
    if (!err) return path;
    // Only a name already taken leads to another token. Attempts run from 0 to 9, so after ten
    // taken names the error is returned; other errors return at once.
    if (err.Errno() != EEXIST || attempt >= 9) return err;
  }
}

base::Error removeAbandonedTemps(const std::string& dir, std::vector<std::string>* removed) {
  return fsutil::Settle(dir, {{fsutil::TempForm().WithEarlierNames()}}, removed);
}

WorkDir::~WorkDir() {
  // A destructor can't return an error, so a failed removal is dropped. An empty path means there
  // is nothing to remove.
  if (!path_.empty()) (void)fsutil::RemoveAll(path_);
}

// Gives up the directory: without this call the destructor deletes it with all it holds.
void WorkDir::published() { path_.clear(); }

base::Result<Cert> readCert(const std::string& path) {
  auto text = fsutil::ReadBounded(path, fsutil::kMaxOwnFile);
  if (!text.ok()) return text.error();
  auto certs = ParseCertsPEM(*text);
  if (!certs.ok()) return base::Fail("{}: {}", path, base::Cause(certs.error()));
  // A file with a whole chain is refused just like an empty one, so callers never have to choose.
  if (certs->size() != 1)
    return base::Error::New(fmt::format("{} holds {} certificates, not one", path, certs->size()));
  return (*certs)[0];
}

base::Result<base::Secret> readKeyFile(const std::string& path) {
  using Fault = fsutil::KeyFile::Fault;
  fsutil::KeyFile k = fsutil::ReadKeyFile(path, fsutil::kMaxKeyFile, fsutil::Links::kFollow);
  switch (k.fault) {
    case Fault::kNone:
      return std::move(k.text);
    case Fault::kNotOwnersAlone:
      return base::Error::New(fmt::format("{} is readable by others (mode {}); it must be 0600", path,
                                          base::Octal4(static_cast<uint32_t>(k.perm))));
    case Fault::kNotRegular:
      return base::Error::New(fmt::format("{} is not a regular file", path));
    // Other faults already carry their own error, which is passed on as it is.
    default:
      return k.err;
  }
}

base::Result<Key> readKey(const std::string& path) {
  auto text = readKeyFile(path);
  if (!text.ok()) return text.error();
  auto key = ParseKeyPEM(text->view());
  if (!key.ok()) return base::Fail("{}: {}", path, base::Cause(key.error()));
  return key;
}

// The first 8 bytes of the fingerprint as 16 lower-case digits: "AB:CD:..." becomes "abcd...".
// Colons are skipped before the length is checked, so 16 counts digits only.
std::string IssuerID(const Cert& c) {
  std::string id;
  for (char ch : Fingerprint(c)) {
    if (ch == ':') continue;
    id += base::LowerASCII(ch);
    if (id.size() == 16) break;
  }
  return id;
}

std::string CRLURL(std::string_view baseURL, const Cert& c) {
  std::string url(baseURL);
  // A slash is added only if missing, so a base with or without one gives the same URL.
  if (url.empty() || url.back() != '/') url += '/';
  return url + IssuerID(c) + ".crl";
}

// Both ends are exclusive: at Until itself the overlap is over, and a certificate that expires
// earlier ends it sooner.
bool Retired::InOverlap(base::Time now) const { return now < Until && now < NotAfter(Cert); }

base::Result<std::vector<Retired>> readRetired(const std::string& dir, const pki::Cert& root) {
  const std::string retiredDir = fsutil::Join(dir, "retired");
  auto entries = fsutil::ListEntriesIfAny(retiredDir);
  if (!entries.ok()) return entries.error();
  std::vector<std::string> names;
  for (auto& e : *entries) {
    // Not followed: a link is not one of our directories.
    if (e.name.starts_with(".") || !e.dir) continue;
    names.push_back(std::move(e.name));
  }
  // Sorting fixes which broken entry is reported first and how ties are ordered at the end.
  std::sort(names.begin(), names.end());

  std::vector<Retired> out;
  // One bad entry fails the whole call, so a caller never gets a list with an intermediate
  // silently left out.
  for (const auto& id : names) {
    const std::string d = fsutil::Join(retiredDir, id);
    auto cert = readCert(fsutil::Join(d, "intermediate.crt"));
    if (!cert.ok())
      return base::Fail("the retired intermediate {} is incomplete: {}", id, base::Cause(cert.error()));
    auto key = readKey(fsutil::Join(d, "intermediate.key"));
    if (!key.ok())
      return base::Fail("the retired intermediate {} cannot sign: {}", id, base::Cause(key.error()));
    // The key must belong to the certificate, the root must have signed it, and the directory must
    // bear its IssuerID; a renamed directory fails the last test.
    if (!KeyMatches(*cert, *key) || !SignedBy(*cert, root) || IssuerID(*cert) != id) {
      return base::Error::New(
          fmt::format("the retired intermediate {} is inconsistent with the root or its key", id));
    }
    const std::string jsonPath = fsutil::Join(d, "retired.json");
    auto text = fsutil::ReadBounded(jsonPath, fsutil::kMaxOwnFile);
    if (!text.ok()) return text.error();
    retiredJSON rec;
    if (auto err = jsonio::Decode(*text, rec)) return base::Fail("{}: {}", jsonPath, base::Cause(err));
    Retired r;
    r.ID = id;
    r.Cert = *cert;
    r.key = *key;
    r.RetiredAt = rec.RetiredAt;
    r.Until = rec.Until;
    out.push_back(std::move(r));
  }
  // Newest first. The sort is stable, so entries retired at the same time stay in the order of
  // their names.
  std::stable_sort(out.begin(), out.end(),
                   [](const Retired& a, const Retired& b) { return a.RetiredAt > b.RetiredAt; });
  return out;
}

}  // namespace pki
