#include "pki/certstore/store.h"

#include <algorithm>
#include <optional>
#include <cerrno>
#include <fcntl.h>
#include <functional>

#include <fmt/format.h>
#include <sys/stat.h>

#include "internal/base/text.h"
#include "internal/fsutil/bounded.h"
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
const base::Error ErrChanging = base::Error::New("being changed, or interrupted");
const base::Error ErrOtherKey =
    base::Error::New("the certificate to put back is for another key than the entry keeps now");

namespace {

constexpr const char* kSnapshotFiles[] = {kCertFile, kChainFile, kFullchainFile, kMetaFile};

// The hidden names of the store's working directories: "." + entry +
// kind + maker + "-" + token.
constexpr const char* kAdding = ".new-";
constexpr const char* kNext = ".next-";
constexpr const char* kOld = ".old-";
constexpr const char* kDeleting = ".deleted-";

// The forms of the working directories, in the order of kinds above; names
// from before they carried a maker are read too.
const std::vector<fsutil::HiddenForm>& forms() {
  static const auto* all =
      new std::vector<fsutil::HiddenForm>{fsutil::HiddenForm::Marked(kAdding).WithEarlierNames(),
                                          fsutil::HiddenForm::Marked(kNext).WithEarlierNames(),
                                          fsutil::HiddenForm::Marked(kOld).WithEarlierNames(),
                                          fsutil::HiddenForm::Marked(kDeleting).WithEarlierNames()};
  return *all;
}
constexpr size_t kOldForm = 2;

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

// The entry caught between the two renames of its replacement whose old
// directory is the hidden name n in dir; nullopt for any other name.
std::optional<Changing> changingOf(const std::string& dir, std::string_view n) {
  auto read = fsutil::ParseAmong(forms(), n);
  if (!read || read->form != kOldForm || CheckName(read->parts.target)) return std::nullopt;
  Changing c;
  c.Name = read->parts.target;
  struct stat st;
  const bool statted = ::lstat(fsutil::Join(dir, n).c_str(), &st) == 0;
  if (!fsutil::MakerGone(read->parts.maker, statted ? &st : nullptr)) c.Pid = read->parts.maker.pid;
  return c;
}

// Whether an old directory of name is set aside in dir, and by whom. Asked
// once name's own directory is found missing: the entry is then caught
// between the replacement's two renames. A directory that cannot be listed
// is the caller's error: what it holds is not known.
base::Result<std::optional<Changing>> setAside(const std::string& dir, std::string_view name) {
  auto names = fsutil::ListIfAny(dir);
  if (!names.ok()) return names.error();
  std::optional<Changing> found;
  for (const auto& n : *names) {
    auto c = changingOf(dir, n);
    if (!c || c->Name != name) continue;
    // A maker that still runs is the one to name.
    if (!found || c->Pid != 0) found = std::move(c);
  }
  return found;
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

base::Error ChangingError(const Changing& c) {
  // Only a change whose maker is gone is settled by the tool; one whose
  // maker runs is that process's to finish.
  if (c.Pid != 0) return base::Error::Wrap(fmt::format("being changed by process {}", c.Pid), {ErrChanging});
  return base::Error::Wrap("interrupted: run cert.authority_ensure to settle it", {ErrChanging});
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
  auto entries = fsutil::ListEntriesIfAny(dir);
  if (!entries.ok()) return entries.error();
  for (auto& e : *entries) {
    // Not followed: a link is not one of our entries.
    if (!e.dir || CheckName(e.name)) continue;
    names.push_back(std::move(e.name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

base::Result<std::vector<Changing>> changingEntries(const std::string& dir) {
  std::map<std::string, Changing> found;
  auto names = fsutil::ListIfAny(dir);
  if (!names.ok()) return names.error();
  for (const auto& n : *names) {
    auto c = changingOf(dir, n);
    if (!c || !missing(fsutil::Join(dir, c->Name))) continue;
    auto [it, added] = found.emplace(c->Name, *c);
    if (!added && c->Pid != 0) it->second = std::move(*c);
  }
  std::vector<Changing> out;
  for (auto& [_, c] : found) out.push_back(std::move(c));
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
  auto changing = changingEntries(Dir);
  if (!changing.ok()) return changing.error();
  for (const auto& c : *changing) out.Errors.emplace(c.Name, ChangingError(c));
  return out;
}

base::Result<std::vector<pki::Cert>> readCerts(const std::string& path) {
  auto text = fsutil::ReadBounded(path, fsutil::kMaxOwnFile);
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
    auto aside = setAside(Dir, name);
    if (!aside.ok()) return aside.error();
    if (*aside) return ChangingError(**aside);
    return base::Fail("{}: {}", base::Cause(ErrNotFound), name);
  }
  auto meta = fsutil::ReadBounded(fsutil::Join(e.Dir, kMetaFile), fsutil::kMaxOwnFile);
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
  if (auto err = pki::WriteWorkFile(fsutil::Join(dir, kCertFile), leafPEM, 0644)) return err;
  if (auto err = pki::WriteWorkFile(fsutil::Join(dir, kChainFile), chainPEM, 0644)) return err;
  if (auto err = pki::WriteWorkFile(fsutil::Join(dir, kFullchainFile), leafPEM + chainPEM, 0644)) return err;
  return pki::WriteWorkFile(fsutil::Join(dir, kMetaFile), *encoded, 0644);
}

base::Result<Entry> Store::Add(std::string_view name, const pki::Cert& leaf,
                               const std::vector<pki::Cert>& chain, const Meta& meta, const pki::Key& key,
                               base::Made& made) const {
  if (auto err = CheckName(name)) return err;
  const std::string dir = path(name);
  // An entry set aside by its replacement exists all the same.
  if (present(dir)) return base::Fail("{}: {}", base::Cause(ErrExists), name);
  auto aside = setAside(Dir, name);
  if (!aside.ok()) return aside.error();
  if (*aside) return base::Fail("{}: {}", base::Cause(ErrExists), name);
  if (auto err = fsutil::MkdirAll(Dir, 0700)) return err;
  auto workPath = pki::makeWorkDir(dir, kAdding, {});
  if (!workPath.ok()) return workPath.error();
  pki::WorkDir work(*workPath);
  if (key) {
    auto pem = pki::KeyPEM(key);
    if (!pem.ok()) return pem.error();
    if (auto err = pki::WriteWorkFile(fsutil::Join(work.path(), kKeyFile), pem->view(), 0600)) return err;
  }
  if (auto err = writeCerts(work.path(), leaf, chain, meta)) return err;
  if (::chmod(work.path().c_str(), 0700) != 0) return base::Error::FromErrno(errno, "chmod " + work.path());
  if (auto err = fsutil::Rename(work.path(), dir)) {
    if (present(dir)) return base::Fail("{}: {}", base::Cause(ErrExists), name);
    return err;
  }
  work.published();
  made.Change(fmt::format("added {} to the certificate store", name));
  // The entry is in place: a failed flush from here on is a warning, and
  // the answer is what was written, not a reading that could fail.
  if (auto err = fsutil::FlushDir(Dir)) made.Warn(base::kUnflushed, fsutil::MadeButUnflushed(err));
  Entry e;
  e.Name = std::string(name);
  e.Dir = dir;
  e.Meta = meta;
  e.Leaf = leaf;
  e.Chain = chain;
  e.KeyPresent = static_cast<bool>(key);
  return e;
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
  auto names = fsutil::List(from);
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

base::Error Store::swapIn(std::string_view name, const std::map<std::string, std::string>& files,
                          base::Made& made) const {
  const std::string dir = path(name);
  auto entrySt = fsutil::Lstat(dir);
  if (!entrySt.ok()) return entrySt.error();
  auto workPath = pki::makeWorkDir(dir, kNext, {});
  if (!workPath.ok()) return workPath.error();
  pki::WorkDir work(*workPath);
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
    if (auto err = pki::WriteWorkFile(target, it->second, kept ? (was->st_mode & 07777) : 0644)) return err;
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
  // The replacement is in place: what fails from here on is a warning. The
  // old copy holds the previous files and a link to the key; nobody reads
  // it, and once this process is gone the next Settle removes it.
  if (auto err = fsutil::FlushDir(Dir)) made.Warn(base::kUnflushed, fsutil::MadeButUnflushed(err));
  if (auto err = fsutil::RemoveAll(old)) {
    made.Warn(
        base::kLeftBehind,
        base::Fail("{} is left of the replacement of {}, with its previous files and a link to its key; the "
                   "agent's next start removes it, or remove it by hand ({})",
                   old, name, base::Cause(err)));
  }
  return {};
}

base::Result<Entry> Store::Replace(std::string_view name, const pki::Cert& leaf,
                                   const std::vector<pki::Cert>& chain, const Meta& meta,
                                   base::Made& made) const {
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
  if (auto err = swapIn(name,
                        {{kCertFile, leafPEM},
                         {kChainFile, chainPEM},
                         {kFullchainFile, leafPEM + chainPEM},
                         {kMetaFile, *encoded}},
                        made)) {
    return err;
  }
  made.Change(fmt::format("replaced the certificate of {}", name));
  // What was written, not a reading that could fail after the change.
  e->Meta = meta;
  e->Leaf = leaf;
  e->Chain = chain;
  return e;
}

base::Result<Snapshot> Store::Snapshot(std::string_view name) const {
  if (auto err = CheckName(name)) return err;
  certstore::Snapshot snap;
  snap.Name = std::string(name);
  const std::string dir = path(name);
  for (const char* file : kSnapshotFiles) {
    auto data = fsutil::ReadBounded(fsutil::Join(dir, file), fsutil::kMaxOwnFile);
    if (!data.ok()) return data.error();
    snap.Files.emplace(file, std::move(*data));
  }
  return snap;
}

base::Error Store::Restore(const certstore::Snapshot& snap, base::Made& made) const {
  if (auto err = CheckName(snap.Name)) return err;
  for (const char* file : kSnapshotFiles) {
    if (snap.Files.find(file) == snap.Files.end())
      return base::Error::New(fmt::format("the snapshot of {} has no {}", snap.Name, file));
  }
  if (missing(path(snap.Name))) return base::Fail("{}: {}", base::Cause(ErrNotFound), snap.Name);
  if (auto err = SameKey(snap)) return err;
  if (auto err = swapIn(snap.Name, snap.Files, made)) return err;
  made.Change(fmt::format("put back the previous certificate of {}", snap.Name));
  return {};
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

base::Error Store::SetMeta(std::string_view name, const Meta& meta, base::Made& made) const {
  auto e = Get(name);
  if (!e.ok()) return e.error();
  auto encoded = jsonio::EncodeIndented(meta);
  if (!encoded.ok()) return encoded.error();
  if (auto err = pki::WriteFileSync(fsutil::Join(e->Dir, kMetaFile), *encoded, 0644, made)) return err;
  made.Change(fmt::format("rewrote the meta record of {}", name));
  return {};
}

base::Error Store::Delete(std::string_view name, base::Made& made) const {
  if (auto err = CheckName(name)) return err;
  const std::string dir = path(name);
  if (missing(dir)) {
    auto aside = setAside(Dir, name);
    if (!aside.ok()) return aside.error();
    if (*aside) return ChangingError(**aside);
    return base::Fail("{}: {}", base::Cause(ErrNotFound), name);
  }
  auto hidden = pki::makeWorkDir(dir, kDeleting, {});
  if (!hidden.ok()) return hidden.error();
  const std::string moved = fsutil::Join(*hidden, name);
  if (auto err = fsutil::Rename(dir, moved)) {
    (void)fsutil::Rmdir(*hidden);
    return err;
  }
  // The entry is out of the store: what fails from here on leaves it gone,
  // and is a warning.
  made.Change(fmt::format("deleted {} from the certificate store", name));
  if (auto err = fsutil::FlushDir(Dir)) made.Warn(base::kUnflushed, fsutil::MadeButUnflushed(err));
  if (auto err = fsutil::RemoveAll(*hidden)) {
    made.Warn(base::kLeftBehind,
              base::Fail("{}: {} still holds its files, the private key among them; remove it by hand ({})",
                         base::Cause(ErrLeftBehind), *hidden, base::Cause(err)));
  }
  return {};
}

base::Error CheckFiles(const Entry& e, const pki::Cert& root) {
  std::string files[3];
  const char* names[3] = {kCertFile, kChainFile, kFullchainFile};
  for (int i = 0; i < 3; ++i) {
    auto data = fsutil::ReadBounded(fsutil::Join(e.Dir, names[i]), fsutil::kMaxOwnFile);
    if (!data.ok()) return data.error();
    files[i] = std::move(*data);
  }
  if (files[2] != files[0] + files[1])
    return base::Error::New(
        fmt::format("{} is not {} followed by {}", kFullchainFile, kCertFile, kChainFile));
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

base::Error Store::Settle(std::vector<std::string>* done, std::map<std::string, base::Error>* unsettled) const {
  std::vector<std::string> ignored;
  if (done == nullptr) done = &ignored;
  // An entry that cannot be put right is named, and the others are
  // settled all the same.
  using settleFn = std::function<base::Error(int, const std::string&, const std::string&,
                                             const fsutil::HiddenForm::Parts&)>;
  auto perEntry = [unsettled](settleFn fn) -> settleFn {
    if (unsettled == nullptr) return fn;
    return [unsettled, fn](int dir, const std::string& name, const std::string& hidden,
                           const fsutil::HiddenForm::Parts& parts) -> base::Error {
      base::Error err = fn(dir, name, hidden, parts);
      if (!err || err.Errno() == ENOENT) return err;
      unsettled->emplace(parts.target, std::move(err));
      return {};
    };
  };
  auto validEntry = [](std::string_view t) { return !CheckName(t); };
  // Each leftover said as it is settled, in the order of their names.
  auto removeSaying = [&](std::string what) {
    return [&, what](int dir, const std::string& name, const std::string& hidden,
                     const fsutil::HiddenForm::Parts&) -> base::Error {
      if (auto err = fsutil::RemoveAllAt(dir, name, hidden)) return err;
      done->push_back("removed " + hidden + ", left by an interrupted change of " + what);
      return {};
    };
  };
  // The working directories, each once its maker is gone. An old entry set
  // aside by a replacement goes back when the new one is not in place; it
  // is whole.
  std::vector<fsutil::SettleRule> rules;
  for (const auto& form : forms())
    rules.push_back({form, validEntry, fsutil::Leftover::kDir, perEntry(removeSaying("the store"))});
  rules[kOldForm].settle = perEntry([&](int dir, const std::string& name, const std::string& hidden,
                               const fsutil::HiddenForm::Parts& parts) -> base::Error {
    const std::string entry = path(parts.target);
    if (!missing(entry)) return removeSaying("the store")(dir, name, hidden, parts);
    if (auto err = fsutil::RenameAt(dir, name, dir, parts.target, entry, "rename " + hidden + " " + entry))
      return err;
    done->push_back("put back " + entry + ", which an interrupted replacement had set aside");
    return {};
  });
  if (auto err = fsutil::Settle(Dir, rules)) return err;

  auto temps = [&](const std::string& dir) -> base::Error {
    std::vector<std::string> gone;
    if (auto err = pki::removeAbandonedTemps(dir, &gone)) return err;
    if (!gone.empty()) done->push_back("removed the temporary files an interrupted write left in " + dir);
    return {};
  };
  auto names = entryNames(Dir);
  if (!names.ok()) return names.error();
  for (const auto& n : *names) {
    base::Error err = temps(path(n));
    if (err && unsettled != nullptr) {
      unsettled->emplace(n, std::move(err));
    } else if (err) {
      return err;
    }
  }

  // The journal's records are whole or absent; only the working copies of
  // a record being made or dropped can be left.
  rules[0].settle = rules[3].settle = removeSaying("the store's reload journal");
  if (auto err = fsutil::Settle(owedDir(), {rules[0], rules[3]})) return err;
  return temps(Dir);
}

}  // namespace certstore
