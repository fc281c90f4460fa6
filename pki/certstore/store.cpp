#include "pki/certstore/store.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <filesystem>

#include <fmt/format.h>
#include <sys/stat.h>

#include "internal/base/text.h"
#include "internal/fsutil/files.h"
#include "internal/fsutil/kept.h"
#include "internal/jsonio/decode.h"
#include "internal/jsonio/encode.h"
#include "pki/checks.h"
#include "pki/files.h"
#include "pki/material.h"

namespace certstore {

const base::Error ErrNotFound = base::Error::New("no certificate by that name");
const base::Error ErrExists = base::Error::New("a certificate by that name already exists");
const base::Error ErrLeftBehind = base::Error::New(
    "the certificate is out of the store, but the directory it was moved aside to is left behind");

namespace {

constexpr const char* kSnapshotFiles[] = {kCertFile, kChainFile, kFullchainFile, kMetaFile};

// The hidden names of the store's working directories.
constexpr const char* kAdding = ".new-";
constexpr const char* kNext = ".next-";
constexpr const char* kOld = ".old-";
constexpr const char* kDeleting = ".deleted-";

bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool nameChar(char c) { return alnum(c) || c == '.' || c == '_' || c == '-'; }

// Whether the path is known to be absent. Another status error is not
// "absent": the reads that follow report it.
bool missing(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

bool present(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

base::Error CheckName(std::string_view name) {
  if (name.empty()) return base::Error::New("name: give the certificate a name");
  bool ok = name.size() <= kMaxName && alnum(name[0]) && std::all_of(name.begin(), name.end(), nameChar) &&
            name.find("..") == std::string_view::npos;
  if (!ok) {
    return base::Error::New(
        fmt::format("name: {} is not a name; use at most {} lower-case letters, digits, dot, underscore and "
                    "hyphen, starting with a letter or digit",
                    base::QuoteN(name, 80), kMaxName));
  }
  return {};
}

std::string Store::path(std::string_view name) const { return fsutil::Join(Dir, name); }

base::Error Store::Available() const {
  // Asked at every call of the tools that use the store, and answered
  // again only when the directory, or the way to it, changed. A failed
  // stat other than the directory's absence is asked again at each call.
  static fsutil::KeptPathAnswers kept(8);
  return kept.Get(Dir, [&]() -> fsutil::KeptPathAnswers::Answer {
    auto st = fsutil::Stat(Dir);
    if (!st.ok()) {
      if (st.error().Errno() == ENOENT) return {};
      return {st.error(), false};
    }
    if (!S_ISDIR(st->st_mode)) return {base::Error::New(fmt::format("{} is not a directory", Dir))};
    return {};
  });
}

base::Result<std::vector<std::string>> entryNames(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) {
    if (ec.value() == ENOENT) return names;
    return base::Error::FromErrno(ec.value(), "open " + dir);
  }
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code typeErr;
    // Not followed: a link is not one of our entries.
    if (!it->is_directory(typeErr) || it->is_symlink(typeErr) || CheckName(name)) continue;
    names.push_back(name);
  }
  if (ec) return base::Error::FromErrno(ec.value(), "read " + dir);
  std::sort(names.begin(), names.end());
  return names;
}

base::Result<Listing> Store::List() const {
  Listing out;
  auto names = entryNames(Dir);
  if (!names.ok()) return names.error();
  for (const auto& name : *names) {
    auto e = Get(name);
    if (e.ok()) {
      out.Entries.push_back(std::move(*e));
    } else {
      out.Errors.emplace(name, e.error());
    }
  }
  return out;
}

base::Result<std::vector<pki::Cert>> readCerts(const std::string& path) {
  auto text = fsutil::ReadFile(path);
  if (!text.ok()) return text.error();
  auto certs = pki::ParseCertsPEM(*text);
  if (!certs.ok()) return base::Fail("{}: {}", fsutil::Base(path), base::Cause(certs.error()));
  return certs;
}

base::Result<Entry> Store::Get(std::string_view name) const {
  if (auto err = CheckName(name)) return err;
  Entry e;
  e.Name = std::string(name);
  e.Dir = path(name);
  if (missing(e.Dir)) return base::Fail("{}: {}", base::Cause(ErrNotFound), name);
  auto meta = fsutil::ReadFile(fsutil::Join(e.Dir, kMetaFile));
  if (!meta.ok()) return meta.error();
  if (auto err = jsonio::Decode(*meta, e.Meta)) return base::Fail("{}: {}", kMetaFile, base::Cause(err));
  auto leaf = readCerts(fsutil::Join(e.Dir, kCertFile));
  if (!leaf.ok()) return leaf.error();
  if (leaf->size() != 1)
    return base::Error::New(fmt::format("{} holds {} certificates, not one", kCertFile, leaf->size()));
  e.Leaf = (*leaf)[0];
  auto chain = readCerts(fsutil::Join(e.Dir, kChainFile));
  if (!chain.ok()) return chain.error();
  e.Chain = std::move(*chain);
  e.KeyPresent = present(fsutil::Join(e.Dir, kKeyFile));
  return e;
}

base::Result<pki::Key> Store::Key(std::string_view name) const {
  if (auto err = CheckName(name)) return err;
  auto text = pki::readKeyFile(fsutil::Join(path(name), kKeyFile));
  if (!text.ok()) return text.error();
  return pki::ParseKeyPEM(text->view());
}

base::Error writeCerts(const std::string& dir, const pki::Cert& leaf, const std::vector<pki::Cert>& chain,
                       const Meta& meta) {
  auto encoded = jsonio::EncodeIndented(meta);
  if (!encoded.ok()) return encoded.error();
  const std::string leafPEM = pki::CertPEM({leaf});
  const std::string chainPEM = pki::CertPEM(chain);
  if (auto err = pki::WriteFileSync(fsutil::Join(dir, kCertFile), leafPEM, 0644)) return err;
  if (auto err = pki::WriteFileSync(fsutil::Join(dir, kChainFile), chainPEM, 0644)) return err;
  if (auto err = pki::WriteFileSync(fsutil::Join(dir, kFullchainFile), leafPEM + chainPEM, 0644)) return err;
  return pki::WriteFileSync(fsutil::Join(dir, kMetaFile), *encoded, 0644);
}

base::Result<Entry> Store::Add(std::string_view name, const pki::Cert& leaf,
                               const std::vector<pki::Cert>& chain, const Meta& meta,
                               const pki::Key& key) const {
  if (auto err = CheckName(name)) return err;
  const std::string dir = path(name);
  if (present(dir)) return base::Fail("{}: {}", base::Cause(ErrExists), name);
  if (auto err = fsutil::MkdirAll(Dir, 0700)) return err;
  auto made = pki::makeWorkDir(dir, kAdding, {});
  if (!made.ok()) return made.error();
  pki::WorkDir work(*made);
  if (key) {
    auto pem = pki::KeyPEM(key);
    if (!pem.ok()) return pem.error();
    if (auto err = pki::WriteFileSync(fsutil::Join(work.path(), kKeyFile), pem->view(), 0600)) return err;
  }
  if (auto err = writeCerts(work.path(), leaf, chain, meta)) return err;
  if (::chmod(work.path().c_str(), 0700) != 0) return base::Error::FromErrno(errno, "chmod " + work.path());
  if (auto err = fsutil::Rename(work.path(), dir)) {
    if (present(dir)) return base::Fail("{}: {}", base::Cause(ErrExists), name);
    return err;
  }
  work.published();
  pki::syncDir(Dir);
  return Get(name);
}

base::Error Store::swapIn(std::string_view name, const std::map<std::string, std::string>& files) const {
  const std::string dir = path(name);
  auto made = pki::makeWorkDir(dir, kNext, {});
  if (!made.ok()) return made.error();
  pki::WorkDir work(*made);
  // The entry's key comes along unchanged: the store never changes a key.
  const std::string keyPath = fsutil::Join(dir, kKeyFile);
  if (present(keyPath)) {
    auto key = pki::readKeyFile(keyPath);
    if (!key.ok()) return key.error();
    if (auto err = pki::WriteFileSync(fsutil::Join(work.path(), kKeyFile), key->view(), 0600)) return err;
  }
  for (const char* file : kSnapshotFiles) {
    auto it = files.find(file);
    if (it == files.end()) return base::Error::New(fmt::format("no {} for {}", file, name));
    if (auto err = pki::WriteFileSync(fsutil::Join(work.path(), file), it->second, 0644)) return err;
  }
  if (::chmod(work.path().c_str(), 0700) != 0) return base::Error::FromErrno(errno, "chmod " + work.path());

  // The old entry is set aside under the working copy's own suffix, so the
  // two are known to belong together; Recover settles a crash between the
  // two renames by putting the old one back.
  std::string old = work.path();
  old.replace(old.rfind(kNext), std::string_view(kNext).size(), kOld);
  if (auto err = fsutil::Rename(dir, old)) return err;
  if (auto err = fsutil::Rename(work.path(), dir)) {
    (void)fsutil::Rename(old, dir);
    return err;
  }
  work.published();
  pki::syncDir(Dir);
  // The replacement is in place; a copy left by a failed removal is
  // removed by the next Recover.
  (void)pki::removeAll(old);
  return {};
}

base::Result<Entry> Store::Replace(std::string_view name, const pki::Cert& leaf,
                                   const std::vector<pki::Cert>& chain, const Meta& meta) const {
  auto e = Get(name);
  if (!e.ok()) return e.error();
  if (e->KeyPresent) {
    auto key = Key(name);
    if (!key.ok()) return key.error();
    if (!pki::KeyMatches(leaf, *key))
      return base::Error::New("the new certificate is not for the key this entry keeps");
  }
  auto encoded = jsonio::EncodeIndented(meta);
  if (!encoded.ok()) return encoded.error();
  const std::string leafPEM = pki::CertPEM({leaf});
  const std::string chainPEM = pki::CertPEM(chain);
  if (auto err = swapIn(name, {{kCertFile, leafPEM},
                               {kChainFile, chainPEM},
                               {kFullchainFile, leafPEM + chainPEM},
                               {kMetaFile, *encoded}})) {
    return err;
  }
  return Get(name);
}

base::Result<Snapshot> Store::Snapshot(std::string_view name) const {
  if (auto err = CheckName(name)) return err;
  certstore::Snapshot snap;
  snap.Name = std::string(name);
  const std::string dir = path(name);
  for (const char* file : kSnapshotFiles) {
    auto data = fsutil::ReadFile(fsutil::Join(dir, file));
    if (!data.ok()) return data.error();
    snap.Files.emplace(file, std::move(*data));
  }
  return snap;
}

base::Error Store::Restore(const certstore::Snapshot& snap) const {
  if (auto err = CheckName(snap.Name)) return err;
  for (const char* file : kSnapshotFiles) {
    if (snap.Files.find(file) == snap.Files.end())
      return base::Error::New(fmt::format("the snapshot of {} has no {}", snap.Name, file));
  }
  if (missing(path(snap.Name))) return base::Fail("{}: {}", base::Cause(ErrNotFound), snap.Name);
  return swapIn(snap.Name, snap.Files);
}

base::Error Store::SetMeta(std::string_view name, const Meta& meta) const {
  auto e = Get(name);
  if (!e.ok()) return e.error();
  auto encoded = jsonio::EncodeIndented(meta);
  if (!encoded.ok()) return encoded.error();
  return pki::WriteFileSync(fsutil::Join(e->Dir, kMetaFile), *encoded, 0644);
}

base::Error Store::Delete(std::string_view name) const {
  if (auto err = CheckName(name)) return err;
  const std::string dir = path(name);
  if (missing(dir)) return base::Fail("{}: {}", base::Cause(ErrNotFound), name);
  auto hidden = pki::makeWorkDir(dir, kDeleting, {});
  if (!hidden.ok()) return hidden.error();
  const std::string moved = fsutil::Join(*hidden, name);
  if (auto err = fsutil::Rename(dir, moved)) {
    (void)fsutil::Rmdir(*hidden);
    return err;
  }
  pki::syncDir(Dir);
  if (auto err = pki::removeAll(*hidden)) {
    return base::Fail("{}: {} still holds its files, the private key among them; remove it by hand ({})",
                        base::Cause(ErrLeftBehind), *hidden, base::Cause(err));
  }
  return {};
}

base::Error CheckFiles(const Entry& e, const pki::Cert& root) {
  std::string files[3];
  const char* names[3] = {kCertFile, kChainFile, kFullchainFile};
  for (int i = 0; i < 3; ++i) {
    auto data = fsutil::ReadFile(fsutil::Join(e.Dir, names[i]));
    if (!data.ok()) return data.error();
    files[i] = std::move(*data);
  }
  if (files[2] != files[0] + files[1])
    return base::Error::New(fmt::format("{} is not {} followed by {}", kFullchainFile, kCertFile, kChainFile));
  pki::Cert at = e.Leaf;
  std::vector<bool> used(e.Chain.size(), false);
  for (;;) {
    if (pki::SignedBy(at, root)) return {};
    bool found = false;
    for (size_t i = 0; i < e.Chain.size() && !found; ++i) {
      if (used[i] || !pki::SignedBy(at, e.Chain[i])) continue;
      used[i] = found = true;
      at = e.Chain[i];
    }
    if (!found) break;
  }
  return base::Error::New(
      fmt::format("{} does not lead from {} to the root {}", kChainFile, kCertFile, pki::CommonName(root)));
}

base::Error Store::Recover(bool* changed) const {
  bool ignored = false;
  if (changed == nullptr) changed = &ignored;
  *changed = false;
  auto names = pki::listDir(Dir);
  if (!names.ok()) return names.error().Errno() == ENOENT ? base::Error() : names.error();
  for (const auto& n : *names) {
    if (!n.starts_with(".")) {
      auto st = fsutil::Lstat(path(n));
      if (CheckName(n) || !st.ok() || !S_ISDIR(st->st_mode)) continue;
      if (auto err = pki::removeAbandonedTemps(path(n), changed)) return err;
      continue;
    }
    // The kind is the last marker in the name: an entry's own name may
    // hold the text of another.
    const char* kind = nullptr;
    size_t at = std::string::npos;
    for (const char* k : {kAdding, kNext, kOld, kDeleting}) {
      const size_t pos = n.rfind(k);
      if (pos != std::string::npos && (at == std::string::npos || pos > at)) {
        kind = k;
        at = pos;
      }
    }
    if (kind == nullptr || at < 2 || !pki::Abandoned(n, kind)) continue;
    const std::string entry = n.substr(1, at - 1);
    if (CheckName(entry)) continue;
    const std::string hidden = fsutil::Join(Dir, n);
    *changed = true;
    if (std::string_view(kind) == kOld && missing(path(entry))) {
      // Replaced half-way: the old entry was set aside and the new one is
      // not in place. The old one is whole; it goes back.
      if (auto err = fsutil::Rename(hidden, path(entry))) return err;
      pki::syncDir(Dir);
    } else if (auto err = pki::removeAll(hidden)) {
      return err;
    }
  }
  return pki::removeAbandonedTemps(Dir, changed);
}

}  // namespace certstore
