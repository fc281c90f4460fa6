// The trust store's building blocks, shared by its files and tests: the
// confined file primitives, hash names, reading copies, the bundle's blocks,
// the undo journal and the lock. Not for use outside the package.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "host/truststore/cert.h"
#include "host/truststore/journal.h"
#include "host/truststore/rootdir.h"
#include "host/truststore/store.h"
#include "internal/base/error.h"
#include "internal/fsutil/files.h"

namespace truststore {

inline constexpr int kMaxLinks = 16;
inline constexpr size_t kMaxFileBytes = 16777216;
inline constexpr size_t kMaxDirEntries = 4096;
inline constexpr mode_t kFileMode = 0444;
inline constexpr mode_t kDirMode = 0755;

// The layout, as paths inside the root.
inline constexpr std::string_view kTrustDir = "/etc/ssl/certs";
inline constexpr std::string_view kUntrustDir = "/etc/ssl/untrusted";
inline constexpr std::string_view kBundle = "/etc/ssl/cert.pem";
inline constexpr std::string_view kBaseTrusted = "/usr/share/certs/trusted";
inline constexpr std::string_view kBaseUntrusted = "/usr/share/certs/untrusted";
inline constexpr std::string_view kTrustPrefix = "quorvane-trust-";
inline constexpr std::string_view kUntrustPrefix = "quorvane-untrust-";
inline constexpr std::string_view kSourceSuffix = ".pem";
inline constexpr std::string_view kSetAsidePrefix = ".quorvane-removing-";

// Whether the error is the platform's "does not exist".
bool isNotExist(const base::Error& e);

// Confined file access (files.cpp). Paths are handle paths unless named
// otherwise.
std::string rel(std::string_view path);
base::Result<std::string> resolve(const RootDir& h, std::string_view p);
base::Result<std::string> readFile(const RootDir& h, std::string_view p);
// The entries of a directory, through the one lister (at most
// kMaxDirEntries of them).
using DirEntry = fsutil::DirEntry;
base::Result<std::vector<DirEntry>> readDir(const RootDir& h, std::string_view p);
// Whole files through the one writer (fsutil/write.h) in the target's
// directory, opened through the root: replaced (writeFile), or created by a
// link that never replaces a file (createExclusive). Temporaries are
// ".<name>.tmp-" + their maker + "-<n>" beside the target. Once the file is
// in place the directory is flushed; a failed flush is returned as it is,
// and *placed (when given) says whether the file was put in place, so that
// the caller takes back, or keeps, a file whose flush failed.
base::Error writeFile(const RootDir& h, std::string_view target, std::string_view bytes, mode_t mode,
                      bool* placed = nullptr);
base::Error createExclusive(const RootDir& h, std::string_view target, std::string_view bytes, mode_t mode,
                            bool* placed = nullptr);
// The one flush of a directory (fsutil::FlushDirAt), named by its host path.
base::Error syncDir(const RootDir& h, std::string_view dir);
// The directory and its missing parents, each made with mode 0755.
base::Error mkdirAll(const RootDir& h, std::string_view dir);
// A host path itself, or its nearest ancestor that exists.
std::string existing(std::string hostPath);

// Hash names: eight lower-case hex digits, a dot, a decimal number.
struct HashName {
  std::string hash;
  uint64_t number = 0;
};
std::optional<HashName> parseHashName(std::string_view name);

// Reading copies (listing.cpp); directories are inside paths.
struct Origin {
  std::string source;
  std::string name;
};
struct Index {
  std::unordered_map<std::string, Origin> byFingerprint;
};
// The certificates of a file: its PEM blocks, else the file as one DER
// certificate, else none. Only a read failure is an error.
base::Result<std::vector<Certificate>> readCerts(const RootDir& h, std::string_view file);
// The first entry of the hash that holds exactly this certificate; empty when
// none does.
base::Result<std::string> findCopy(const RootDir& h, std::string_view dir, std::string_view hash,
                                   const Certificate& cert);
// Every such entry, in directory order.
base::Result<std::vector<std::string>> findCopies(const RootDir& h, std::string_view dir,
                                                  std::string_view hash, const Certificate& cert);
// The entries of a hash with their numbers, sorted by number (then name).
struct Numbered {
  uint64_t number;
  std::string entry;
};
base::Result<std::vector<Numbered>> numbers(const RootDir& h, std::string_view dir, std::string_view hash);
base::Result<uint64_t> nextFree(const RootDir& h, std::string_view dir, std::string_view hash);

// Renumbers a hash's entries 0, 1, 2, ... in their order. The renames made
// are given (old and new inside paths) even when one fails.
struct Compacted {
  std::vector<std::pair<std::string, std::string>> renames;
  base::Error err;
};
// Each rename is announced to before() first; its error stops the pass.
Compacted compact(const RootDir& h, std::string_view dir, std::string_view hash,
                  const std::function<base::Error(const std::string&, const std::string&)>& before = {});

// The bundle's certificate blocks (bundle.cpp).
struct BundleBlock {
  size_t start = 0;
  size_t end = 0;
  std::string der;
};
std::vector<BundleBlock> bundleBlocks(std::string_view bytes);
BundleEdit appendBlock(const Certificate& cert, std::string pem);
BundleEdit cutBlocks(std::string der);

// The journal of one change (undo.cpp). It lives in memory, where a failed
// step's rollback reads it, and, written ahead of every step, on disk
// (kJournal), where the next change or start-up reads it after a crash
// (Store::settle). Paths are inside paths.
inline constexpr std::string_view kJournal = "/etc/ssl/.quorvane-trust-change";
// The bundle as it was before the change's first rewrite of it.
inline constexpr std::string_view kJournalBundle = "/etc/ssl/.quorvane-trust-change.bundle";

class Undo {
 public:
  // The bytes of every file this change creates: recovery removes a created
  // name only while it holds exactly these.
  void writes(std::string content) { content_ = std::move(content); }
  // Creates path with those bytes and mode kFileMode, never replacing a
  // file; recorded on disk before, and known to the rollback from the moment
  // it is linked in, so a failed flush after the link takes it back too.
  base::Error create(const RootDir& h, const std::string& path);
  // Recorded on disk before a copy is renumbered.
  base::Error willRename(const RootDir& h, const std::string& from, const std::string& to);
  void renamed(std::string from, std::string to) { renames_.emplace_back(std::move(from), std::move(to)); }
  // Moves a file aside to ".quorvane-removing-<name>" in dir (by default two
  // levels above it), replacing one an interrupted change left there.
  base::Error setAsideTo(const RootDir& h, std::string_view path, std::string_view dir);
  base::Error setAside(const RootDir& h, std::string_view path);
  bool bundleSaved() const { return bundleSaved_; }
  // Keeps the bundle's bytes in memory and on disk before its first rewrite.
  base::Error saveBundle(const RootDir& h, std::string bytes, mode_t mode);
  // Ends the change. With a step's error (err), or when the change cannot
  // be committed, every recorded step is put back and change emptied, and
  // the error is returned: as it is for a check that refused before any
  // step, saying nothing was changed (base::Unchanged) once every step is
  // back, and saying the rest is put back later when the journal had to
  // stay for that. A change committed whose flush after the commit point
  // failed is made: nothing is returned, and made carries the "unflushed"
  // warning.
  base::Error finish(const RootDir& h, base::Error err, Change& change, base::Made& made);

  // Puts every recorded step back, latest first, never stopping early. The
  // journal on disk is dropped only when all of it is back on disk; else it
  // stays for the next settle to finish, and false is returned.
  bool rollback(const RootDir& h);
  // The commit point: every directory the change renamed in is flushed, and
  // "done" written to the journal on disk; a failure before "done" is in
  // place is returned as it is, for the rollback. Then the set-aside files
  // are deleted and the journal dropped; one that cannot be is a
  // "left-behind" warning in made, which the next settle removes. A failed
  // flush after "done" is in place is returned through
  // fsutil::MadeButUnflushed: the change is made. When it is "done" whose
  // flush failed, the journal and the set-aside files stay: a crash that
  // loses "done" can still put the change back, and the next settle
  // finishes it otherwise.
  base::Error commit(const RootDir& h, base::Made& made);

 private:
  base::Error record(const RootDir& h, JournalEntry entry);
  // Deletes the saved bundle and the journal; the flush of their directory
  // fails as it is. What cannot be deleted is a "left-behind" warning in
  // made when it is given.
  base::Error drop(const RootDir& h, base::Made* made = nullptr);

  std::string content_;
  Journal journal_;  // what the journal on disk holds
  std::vector<std::string> created_;
  std::vector<std::pair<std::string, std::string>> setAsides_;  // (aside, former)
  std::vector<std::pair<std::string, std::string>> renames_;    // (old, new)
  bool bundleSaved_ = false;
  bool bundleCopied_ = false;  // a copy of the bundle may lie at kJournalBundle
  std::string bundle_;
  mode_t bundleMode_ = 0;
};

// The directories the steps of a journal change names in, each once, in the
// order first met: flushed before a change is marked done and after a
// change is put back.
std::vector<std::string> changedDirs(const std::vector<JournalEntry>& entries);

// The one lock of every change this process makes to any trust store.
std::mutex& changeLock();

}  // namespace truststore
