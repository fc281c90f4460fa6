#include "pki/certstore/store.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <iterator>

#include <fmt/format.h>
#include <sys/stat.h>

#include "internal/base/text.h"
#include "internal/fsutil/files.h"
#include "internal/fsutil/hidden.h"
#include "internal/fsutil/kept.h"
#include "internal/fsutil/ops.h"
#include "internal/fsutil/write.h"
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
const base::Error ErrChanging =
    base::Error::New("being changed, or interrupted: run cert.authority_ensure to settle it");
const base::Error ErrOtherKey =
    base::Error::New("the certificate to put back is for another key than the entry keeps now");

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

// A hidden working directory's kind and the entry it belongs to, read from
// its name ("." + entry + kind + suffix). The kind is the last marker in
// the name: an entry's own name may hold the text of another.
struct Hidden {
  const char* kind = nullptr;
  std::string entry;
};

Hidden hiddenOf(std::string_view n) {
  Hidden h;
  if (!n.starts_with(".")) return h;
  size_t at = std::string_view::npos;
  for (const char* k : {kAdding, kNext, kOld, kDeleting}) {
    const size_t pos = n.rfind(k);
    if (pos != std::string_view::npos && (at == std::string_view::npos || pos > at)) {
      h.kind = k;
      at = pos;
    }
  }
  if (h.kind == nullptr || at < 2 || CheckName(n.substr(1, at - 1))) return Hidden{};
  h.entry = std::string(n.substr(1, at - 1));
  return h;
}

// Whether an old directory of name is set aside in dir, by a replacement
// under way or stopped. Asked once name's own directory is found missing:
// the entry is then caught between the replacement's two renames.
bool setAside(const std::string& dir, std::string_view name) {
  auto names = pki::listDir(dir);
  if (!names.ok()) return false;
  for (const auto& n : *names) {
    Hidden h = hiddenOf(n);
    if (h.kind == kOld && h.entry == name) return true;
  }
  return false;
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

base::Result<std::vector<std::string>> changingNames(const std::string& dir) {
  std::vector<std::string> out;
  auto names = pki::listDir(dir);
  if (!names.ok()) {
    if (names.error().Errno() == ENOENT) return out;
    return names.error();
  }
  for (const auto& n : *names) {
    Hidden h = hiddenOf(n);
    if (h.kind != kOld || !missing(fsutil::Join(dir, h.entry))) continue;
    if (std::find(out.begin(), out.end(), h.entry) == out.end()) out.push_back(std::move(h.entry));
  }
  std::sort(out.begin(), out.end());
  return out;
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
  // An entry between the two renames of its replacement has no directory
  // for a moment (or, after a crash, until the store is settled): it is
  // named, never left out as if it were gone.
  auto changing = changingNames(Dir);
  if (!changing.ok()) return changing.error();
  for (const auto& name : *changing) out.Errors.emplace(name, ErrChanging);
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
  if (missing(e.Dir)) {
    if (setAside(Dir, name)) return ErrChanging;
    return base::Fail("{}: {}", base::Cause(ErrNotFound), name);
  }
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
  // An entry set aside by its replacement exists all the same.
  if (present(dir) || setAside(Dir, name)) return base::Fail("{}: {}", base::Cause(ErrExists), name);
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

namespace {

// Gives path the owner and mode of was, where they differ from what it has.
base::Error keepOwnerAndMode(const std::string& path, const struct stat& was) {
  auto is = fsutil::Lstat(path);
  if (!is.ok()) return is.error();
  if ((is->st_uid != was.st_uid || is->st_gid != was.st_gid) &&
      ::chown(path.c_str(), was.st_uid, was.st_gid) != 0) {
    return base::Error::FromErrno(errno, "chown " + path);
  }
  // After chown, which may clear the set-id bits.
  if (::chmod(path.c_str(), was.st_mode & 07777) != 0) return base::Error::FromErrno(errno, "chmod " + path);
  return {};
}

// Links into to what from holds, each the same file (its inode, owner and
// mode), a link as it is, never followed; a directory is made again with
// its owner and mode, and what it holds linked. At the top of an entry the
// files a replacement writes and the one writer's temporaries are left
// out. Something removed meanwhile is no longer the entry's.
base::Error carryOver(const std::string& from, const std::string& to, bool top) {
  auto names = pki::listDir(from);
  if (!names.ok()) return names.error();
  const fsutil::HiddenForm temps = fsutil::TempForm().WithEarlierNames();
  auto written = [](const std::string& n) {
    return std::find(std::begin(kSnapshotFiles), std::end(kSnapshotFiles), n) != std::end(kSnapshotFiles);
  };
  for (const auto& n : *names) {
    if (top && (written(n) || temps.Parse(n))) continue;
    const std::string src = fsutil::Join(from, n);
    const std::string dst = fsutil::Join(to, n);
    auto st = fsutil::Lstat(src);
    if (!st.ok()) {
      if (st.error().Errno() == ENOENT) continue;
      return st.error();
    }
    if (S_ISDIR(st->st_mode)) {
      if (auto err = fsutil::Mkdir(dst, 0700)) return err;
      if (auto err = carryOver(src, dst, false)) return err;
      if (auto err = keepOwnerAndMode(dst, *st)) return err;
      continue;
    }
    if (auto err = fsutil::LinkAt(AT_FDCWD, src, AT_FDCWD, dst, dst, "link " + src + " " + dst)) {
      if (err.Errno() == ENOENT) continue;
      return err;
    }
  }
  return {};
}

}  // namespace

base::Error Store::swapIn(std::string_view name, const std::map<std::string, std::string>& files) const {
  const std::string dir = path(name);
  auto entrySt = fsutil::Lstat(dir);
  if (!entrySt.ok()) return entrySt.error();
  auto made = pki::makeWorkDir(dir, kNext, {});
  if (!made.ok()) return made.error();
  pki::WorkDir work(*made);
  // The store never changes a key, nor what else an operator keeps in an
  // entry: key.pem and the rest come along, linked, so their inodes,
  // owners and modes stay what the operator made them.
  if (auto err = carryOver(dir, work.path(), true)) return err;
  for (const char* file : kSnapshotFiles) {
    auto it = files.find(file);
    if (it == files.end()) return base::Error::New(fmt::format("no {} for {}", file, name));
    const std::string target = fsutil::Join(work.path(), file);
    auto was = fsutil::Lstat(fsutil::Join(dir, file));
    const bool kept = was.ok() && S_ISREG(was->st_mode);
    if (auto err = pki::WriteFileSync(target, it->second, kept ? (was->st_mode & 07777) : 0644)) return err;
    if (kept) {
      if (auto err = keepOwnerAndMode(target, *was)) return err;
    }
  }
  // The entry directory's owner and mode, given before the copy can be
  // seen under the entry's name.
  if (auto err = keepOwnerAndMode(work.path(), *entrySt)) return err;

  // The old entry is set aside under the working copy's own suffix, so the
  // two are known to belong together; Settle puts the old one back after a
  // crash between the two renames.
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
  // removed by the next Settle.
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
  if (auto err = SameKey(snap)) return err;
  return swapIn(snap.Name, snap.Files);
}

base::Error Store::SameKey(const certstore::Snapshot& snap) const {
  auto it = snap.Files.find(kCertFile);
  if (it == snap.Files.end())
    return base::Error::New(fmt::format("the snapshot of {} has no {}", snap.Name, kCertFile));
  auto was = pki::ParseCertsPEM(it->second);
  if (!was.ok()) return base::Fail("{}: {}", kCertFile, base::Cause(was.error()));
  if (was->size() != 1)
    return base::Error::New(fmt::format("{} holds {} certificates, not one", kCertFile, was->size()));
  pki::Key key;
  if (present(fsutil::Join(path(snap.Name), kKeyFile))) {
    auto kept = Key(snap.Name);
    if (!kept.ok()) return kept.error();
    key = std::move(*kept);
  } else {
    auto e = Get(snap.Name);
    if (!e.ok()) return e.error();
    key = pki::PublicKey(e->Leaf);
  }
  if (!pki::KeyMatches((*was)[0], key)) return base::Fail("{}: {}", base::Cause(ErrOtherKey), snap.Name);
  return {};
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
  if (missing(dir)) {
    if (setAside(Dir, name)) return ErrChanging;
    return base::Fail("{}: {}", base::Cause(ErrNotFound), name);
  }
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

base::Error Store::Settle(std::vector<std::string>* done) const {
  std::vector<std::string> ignored;
  if (done == nullptr) done = &ignored;
  auto names = pki::listDir(Dir);
  if (!names.ok()) return names.error().Errno() == ENOENT ? base::Error() : names.error();
  auto temps = [&](const std::string& dir) -> base::Error {
    bool removed = false;
    if (auto err = pki::removeAbandonedTemps(dir, &removed)) return err;
    if (removed) done->push_back("removed the temporary files an interrupted write left in " + dir);
    return {};
  };
  for (const auto& n : *names) {
    if (!n.starts_with(".")) {
      auto st = fsutil::Lstat(path(n));
      if (CheckName(n) || !st.ok() || !S_ISDIR(st->st_mode)) continue;
      if (auto err = temps(path(n))) return err;
      continue;
    }
    const Hidden h = hiddenOf(n);
    if (h.kind == nullptr || !pki::Abandoned(n, h.kind)) continue;
    const std::string hidden = fsutil::Join(Dir, n);
    if (h.kind == kOld && missing(path(h.entry))) {
      // Replaced half-way: the old entry was set aside and the new one is
      // not in place. The old one is whole; it goes back.
      if (auto err = fsutil::Rename(hidden, path(h.entry))) return err;
      pki::syncDir(Dir);
      done->push_back("put back " + path(h.entry) + ", which an interrupted replacement had set aside");
    } else {
      if (auto err = pki::removeAll(hidden)) return err;
      done->push_back("removed " + hidden + ", left by an interrupted change of the store");
    }
  }
  // The journal's records are whole or absent; only the working copies of
  // a record being made or dropped can be left.
  auto owed = pki::listDir(owedDir());
  if (!owed.ok() && owed.error().Errno() != ENOENT && owed.error().Errno() != ENOTDIR) return owed.error();
  if (owed.ok()) {
    for (const auto& n : *owed) {
      const Hidden h = hiddenOf(n);
      if (h.kind == nullptr || !pki::Abandoned(n, h.kind)) continue;
      const std::string hidden = fsutil::Join(owedDir(), n);
      if (auto err = pki::removeAll(hidden)) return err;
      done->push_back("removed " + hidden + ", left by an interrupted change of the store's reload journal");
    }
  }
  return temps(Dir);
}

}  // namespace certstore
