// Reads of the trust store served from the last reading while no file it
// came from changed. The identities are taken before the files are read, so
// a change made while reading leaves a recorded identity that no longer
// matches and the next read reads again.
#include "host/truststore/snapshot.h"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "host/truststore/ops.h"
#include "internal/fsutil/watch.h"
#include "internal/base/text.h"
#include "internal/fsutil/files.h"
#include "internal/fsutil/identity.h"
#include "internal/fsutil/kept.h"

namespace truststore {

// The directories a check opened, held open with the snapshot, so that the
// next check stats each one from its parent's kept descriptor instead of
// opening every path again. A kept descriptor still answers for its path
// while the name in its parent leads to the same directory (device and
// inode: the open descriptor keeps the inode from being reused), and a name
// that was absent still is.
struct KeptDirs {
  static constexpr size_t kRoot = static_cast<size_t>(-1);
  struct Dir {
    std::string name;   // in its parent
    size_t parent = 0;  // an earlier Dir, or kRoot
    fsutil::Fd fd;      // none: the name was absent
    dev_t dev = 0;
    ino_t ino = 0;
  };
  std::string rootPath;  // the host path the root was opened at
  fsutil::Fd root;
  dev_t rootDev = 0;
  ino_t rootIno = 0;
  std::vector<Dir> dirs;  // parents before their children
  // For each watched directory: its Dir, or kAbsent when a name on its way
  // was absent.
  static constexpr size_t kAbsent = static_cast<size_t>(-2);
  std::vector<size_t> watchedAt;
  // The kernel's watch on all of the above and on every watched entry but
  // the links; none when it could not be had, and each check stats instead.
  std::unique_ptr<fsutil::Watch> watch;
  // The watch covers the directories on the way to the root too, so the
  // root's path needs no stat at each check.
  bool wayWatched = false;

  int parentFd(const Dir& d) const { return d.parent == kRoot ? root.get() : dirs[d.parent].fd.get(); }
};

namespace {

// The kept readings, one for each of the few stores a process reads (an
// agent reads one). Each holds open directories and a kernel watch, so at
// most kKeptStores are kept.
constexpr size_t kKeptStores = 4;
struct Cache {
  std::mutex mu;
  fsutil::FewByKey<std::pair<std::string, std::string>, std::shared_ptr<const Snapshot>> byStore{kKeptStores};
};

Cache& cache() {
  static Cache c;
  return c;
}

std::atomic<uint64_t> reads{0};

// The directory at handle path dir, links followed as a listing follows
// them.
base::Result<fsutil::Fd> openWatched(const RootDir& h, const std::string& dir) {
  auto target = resolve(h, dir);
  if (!target.ok()) return target.error();
  return h.OpenDir(*target);
}

// Opens the watched directories of one check, each component once: they
// share their first components, and a walk through the root handle opens
// every component of every path again. A component that is a link or no
// directory leaves the whole path to the handle's own walk, so what is
// opened is what a listing opens; one that does not exist makes the
// directory absent.
class Opener {
 public:
  explicit Opener(const RootDir& h) : h_(h) {}

  // The directory's descriptor, owned by the opener; -1 when it cannot be
  // opened, with absent telling whether it does not exist.
  int open(const std::string& dir, bool& absent) {
    absent = false;
    if (!root_) {
      auto r = h_.OpenDir(".");
      if (!r.ok()) return slow(dir, absent);
      root_ = std::move(*r);
    }
    if (dir == ".") return root_.get();
    int cur = root_.get();
    for (size_t pos = 0;;) {
      const size_t slash = dir.find('/', pos);
      std::string prefix = dir.substr(0, slash);
      auto it = open_.find(prefix);
      if (it == open_.end()) {
        const std::string name = prefix.substr(pos);
        int fd = ::openat(cur, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // Nothing of that name in a directory reached without a link: the
        // directory is absent, which the careful walk would only repeat.
        if (fd < 0 && errno == ENOENT) {
          absent_.insert(prefix);
          absent = true;
          return -1;
        }
        if (fd < 0) return slow(dir, absent);
        it = open_.emplace(std::move(prefix), fsutil::Fd(fd)).first;
      }
      cur = it->second.get();
      if (slash == std::string::npos) return cur;
      pos = slash + 1;
    }
  }

  // The directories opened, kept open for the next checks (null when one
  // needed the careful walk: a link on the way is left to that walk).
  std::shared_ptr<KeptDirs> keep(const std::vector<WatchedDir>& watched);

 private:
  int slow(const std::string& dir, bool& absent) {
    walked_ = true;
    auto fd = openWatched(h_, dir);
    if (!fd.ok()) {
      absent = isNotExist(fd.error());
      return -1;
    }
    slow_.push_back(std::move(*fd));
    return slow_.back().get();
  }

  const RootDir& h_;
  fsutil::Fd root_;
  std::map<std::string, fsutil::Fd> open_;
  std::set<std::string> absent_;
  std::vector<fsutil::Fd> slow_;
  bool walked_ = false;
};

std::shared_ptr<KeptDirs> Opener::keep(const std::vector<WatchedDir>& watched) {
  if (walked_ || !root_) return nullptr;
  auto k = std::make_shared<KeptDirs>();
  struct stat st;
  if (::fstat(root_.get(), &st) != 0) return nullptr;
  k->rootPath = h_.Host(".");
  k->rootDev = st.st_dev;
  k->rootIno = st.st_ino;
  // Sorted, a prefix comes before every path it begins.
  std::map<std::string, size_t> at;
  auto add = [&](const std::string& path, fsutil::Fd fd) -> bool {
    const size_t slash = path.rfind('/');
    size_t parent = KeptDirs::kRoot;
    if (slash != std::string::npos) {
      auto it = at.find(path.substr(0, slash));
      if (it == at.end()) return false;
      parent = it->second;
    }
    KeptDirs::Dir d{path.substr(slash == std::string::npos ? 0 : slash + 1), parent, std::move(fd)};
    if (d.fd) {
      if (::fstat(d.fd.get(), &st) != 0) return false;
      d.dev = st.st_dev;
      d.ino = st.st_ino;
    }
    at[path] = k->dirs.size();
    k->dirs.push_back(std::move(d));
    return true;
  };
  std::set<std::string> paths;
  for (auto& [path, fd] : open_) paths.insert(path);
  paths.insert(absent_.begin(), absent_.end());
  for (const auto& path : paths) {
    auto it = open_.find(path);
    if (!add(path, it == open_.end() ? fsutil::Fd() : std::move(it->second))) return nullptr;
  }
  for (const auto& w : watched) {
    // The directory itself, or the first of its names found absent.
    size_t where = KeptDirs::kAbsent;
    if (auto it = at.find(w.dir); it != at.end() && k->dirs[it->second].fd) where = it->second;
    if (where == KeptDirs::kAbsent) {
      bool found = false;
      for (size_t pos = 0; !found;) {
        const size_t slash = w.dir.find('/', pos);
        found = absent_.contains(w.dir.substr(0, slash));
        if (slash == std::string::npos) break;
        pos = slash + 1;
      }
      if (!found) return nullptr;
    }
    k->watchedAt.push_back(where);
  }
  k->root = std::move(root_);
  return k;
}

// The identity of name in the open directory dir; false when it cannot be
// had for another reason than absence.
bool stampAt(int dir, const std::string& name, FileID& id) {
  struct stat st;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    id = FileID::Of(st);
    return true;
  }
  id = FileID{};
  return errno == ENOENT || errno == ENOTDIR;
}

// The identity of dir and of each watched entry, in place; false when one
// cannot be had for another reason than absence.
bool stampDir(Opener& op, WatchedDir& w) {
  w.id = FileID{};
  bool absent = false;
  const int fd = op.open(w.dir, absent);
  if (fd < 0) {
    for (auto& e : w.entries) e.id = FileID{};
    return absent;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  w.id = FileID::Of(st);
  for (auto& e : w.entries) {
    if (!stampAt(fd, e.name, e.id)) return false;
  }
  return true;
}

// Whether the directory still has its recorded identity; its open
// descriptor in fd (-1 when it was and is absent).
bool sameDir(Opener& op, const WatchedDir& w, int& fd) {
  bool absent = false;
  fd = op.open(w.dir, absent);
  if (fd < 0) return absent && !w.id.present;
  struct stat st;
  return ::fstat(fd, &st) == 0 && FileID::Of(st) == w.id;
}

// Whether the entry, in its directory open as fd (-1: absent), still has
// its recorded identity.
bool sameEntry(int fd, const WatchedEntry& e) {
  if (fd < 0) return !e.id.present;
  FileID now;
  return stampAt(fd, e.name, now) && now == e.id;
}

// Whether every watched identity is still the recorded one: one stat of
// each directory and one of each entry, relative to its open directory.
bool unchanged(const RootDir& h, const Snapshot& s) {
  Opener op(h);
  for (const auto& w : s.watched) {
    int fd = -1;
    if (!sameDir(op, w, fd)) return false;
    for (const auto& e : w.entries) {
      if (!sameEntry(fd, e)) return false;
    }
  }
  return true;
}

// Whether the host root's path still leads to the directory kept open.
bool sameRoot(const KeptDirs& k) {
  struct stat st;
  return ::stat(k.rootPath.c_str(), &st) == 0 && st.st_dev == k.rootDev && st.st_ino == k.rootIno;
}

// unchanged, through the directories the snapshot kept open: one stat of
// the root's path, one of each kept name from its parent, and one of each
// watched entry that is not a link. No directory is opened.
bool keptUnchanged(const KeptDirs& k, const Snapshot& s) {
  if (!sameRoot(k)) return false;
  struct stat st;
  std::vector<FileID> ids(k.dirs.size());
  for (size_t i = 0; i < k.dirs.size(); ++i) {
    const auto& d = k.dirs[i];
    const int r = ::fstatat(k.parentFd(d), d.name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
    if (!d.fd) {
      if (r == 0 || errno != ENOENT) return false;
      continue;
    }
    if (r != 0 || !S_ISDIR(st.st_mode) || st.st_dev != d.dev || st.st_ino != d.ino) return false;
    ids[i] = FileID::Of(st);
  }
  for (size_t i = 0; i < s.watched.size(); ++i) {
    const WatchedDir& w = s.watched[i];
    const size_t at = k.watchedAt[i];
    if (at == KeptDirs::kAbsent) {
      if (w.id.present) return false;
      continue;
    }
    if (ids[at] != w.id) return false;
    for (const auto& e : w.entries) {
      // A link cannot be changed in place: a new one changes the directory,
      // checked just above, and where it leads is watched on its own.
      if (S_ISLNK(e.id.mode)) continue;
      if (!sameEntry(k.dirs[at].fd.get(), e)) return false;
    }
  }
  return true;
}

// unchanged, as the kernel's watch tells it: one question, and a stat of
// the root's path where the directories on its way are not watched.
bool quiet(const KeptDirs& k) { return !k.watch->Changed() && (k.wayWatched || sameRoot(k)); }

// Whether the snapshot's reading still holds: by the kernel's watch when
// it has one, else by a stat of every name.
bool stillHolds(const KeptDirs& k, const Snapshot& s) { return k.watch ? quiet(k) : keptUnchanged(k, s); }

// A watch on every kept directory and every watched entry but the links (a
// link cannot change in place, and a new one changes its directory); none
// when any of them cannot be watched, or the watches of this process would
// then hold more than a quarter of the descriptors it may open.
std::unique_ptr<fsutil::Watch> watchAll(KeptDirs& k, const std::vector<WatchedDir>& watched) {
  size_t files = 1 + k.dirs.size();
  for (const auto& w : watched) files += w.entries.size();
  auto watch = fsutil::Watch::Open();
  if (!watch.ok() || !(*watch)->Reserve(files)) return nullptr;
  fsutil::Watch& wt = **watch;
  if (!fsutil::OnLocalFileSystem(k.root.get()) || wt.AddDir(k.root.get())) return nullptr;
  // The root's path names the root itself, not a link to it, now that the
  // root is watched: the name can then only go elsewhere by moving the
  // root or a directory on its way, and those are watched too. Where they
  // cannot be (a link on the way, say) each check stats the path instead.
  struct stat st;
  k.wayWatched = ::lstat(k.rootPath.c_str(), &st) == 0 && !S_ISLNK(st.st_mode) && st.st_dev == k.rootDev &&
                 st.st_ino == k.rootIno && !wt.AddAncestors(k.rootPath);
  for (const auto& d : k.dirs) {
    if (d.fd && (!fsutil::OnLocalFileSystem(d.fd.get()) || wt.AddDir(d.fd.get()))) return nullptr;
  }
  for (size_t i = 0; i < watched.size(); ++i) {
    const size_t at = k.watchedAt[i];
    if (at == KeptDirs::kAbsent) continue;
    for (const auto& e : watched[i].entries) {
      if (!e.id.present || S_ISLNK(e.id.mode)) continue;
      if (wt.AddEntry(k.dirs[at].fd.get(), e.name.c_str())) return nullptr;
    }
  }
  return std::move(*watch);
}

// Whether what Trusts reads for hash is unchanged: the trusted directory
// (an entry added, removed or renamed changes it) and each of its entries
// of that hash, with every link hop that leads from one.
bool unchangedFor(const RootDir& h, const Snapshot& s, std::string_view hash) {
  const std::string trustDir = rel(kTrustDir);
  const WatchedDir* w = nullptr;
  for (const auto& d : s.watched) {
    if (d.dir == trustDir) w = &d;
  }
  if (w == nullptr) return false;
  Opener op(h);
  int fd = -1;
  if (!sameDir(op, *w, fd)) return false;
  for (const auto& e : w->entries) {
    auto hn = parseHashName(e.name);
    if (!hn || hn->hash != hash) continue;
    if (!sameEntry(fd, e)) return false;
    // Bounded: each hop was recorded once, and a loop ends at a known one.
    size_t hops = 0;
    for (const WatchedEntry* at = &e; at->nextDir != WatchedEntry::kNone && hops++ < kMaxDirEntries;) {
      const WatchedDir& d = s.watched[at->nextDir];
      at = &d.entries[at->nextEntry];
      int hopFd = -1;
      bool absent = false;
      hopFd = op.open(d.dir, absent);
      if (hopFd < 0 && !absent) return false;
      if (!sameEntry(hopFd, *at)) return false;
    }
  }
  return true;
}

size_t watchedFor(std::vector<WatchedDir>& all, const std::string& dir) {
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].dir == dir) return i;
  }
  all.push_back(WatchedDir{dir, {}, {}});
  return all.size() - 1;
}

// Records every directory the listing reads with all its entries, then the
// hops of every link among them, each stamped before anything is read.
// False when an identity cannot be had: the reading is then not kept.
bool watch(const RootDir& h, Opener& op, const std::vector<std::string>& dirs, std::vector<WatchedDir>& out) {
  size_t hops = 0;
  for (const auto& d : dirs) {
    WatchedDir& w = out[watchedFor(out, rel(d))];
    if (!stampDir(op, w)) return false;  // the directory first: an entry added later changes it
    if (!w.id.present) continue;
    auto entries = readDir(h, w.dir);
    if (!entries.ok()) return false;
    for (const auto& e : *entries) w.entries.push_back({e.name, FileID{}});
    if (!stampDir(op, w)) return false;
  }
  // Links, hop by hop: certctl's copies are links into the source directories.
  for (size_t i = 0; i < out.size(); ++i) {
    for (size_t j = 0; j < out[i].entries.size(); ++j) {
      if (!S_ISLNK(out[i].entries[j].id.mode)) continue;
      std::string path = fsutil::Join(out[i].dir, out[i].entries[j].name);
      auto target = h.Readlink(path);
      if (!target.ok()) return false;
      std::string next = target->starts_with('/')
                             ? rel(*target)
                             : rel(base::CleanPath(fsutil::Dir("/" + path) + "/" + *target));
      std::string dir = fsutil::Dir(next), name = fsutil::Base(next);
      const size_t hd = watchedFor(out, dir);
      size_t he = WatchedEntry::kNone;
      for (size_t k = 0; k < out[hd].entries.size(); ++k) {
        if (out[hd].entries[k].name == name) he = k;
      }
      if (he == WatchedEntry::kNone) {
        // Bounded for the whole store: at most one hop per entry seen so far.
        if (++hops > kMaxDirEntries) return false;
        WatchedDir& hop = out[hd];
        hop.entries.push_back({name, FileID{}});
        he = hop.entries.size() - 1;
        bool absent = false;
        const int fd = op.open(hop.dir, absent);
        if (fd < 0) {
          if (!absent) return false;
        } else {
          struct stat st;
          if (!hop.id.present) {
            if (::fstat(fd, &st) != 0) return false;
            hop.id = FileID::Of(st);
          }
          if (!stampAt(fd, name, hop.entries.back().id)) return false;
        }
      }
      out[i].entries[j].nextDir = hd;
      out[i].entries[j].nextEntry = he;
    }
  }
  return true;
}

// No time too close to the reading: see fsutil::Recent.
bool settled(const std::vector<WatchedDir>& all, const timespec& at) {
  for (const auto& w : all) {
    if (fsutil::Recent(w.id, at)) return false;
    for (const auto& e : w.entries) {
      if (fsutil::Recent(e.id, at)) return false;
    }
  }
  return true;
}

base::Result<ossl::X509StorePtr> poolOf(const std::vector<Anchor>& trusted) {
  ossl::ClearErrorOnReturn guard;
  ossl::X509StorePtr pool(X509_STORE_new());
  if (!pool) return base::Error::New("truststore: no memory for a certificate pool");
  for (const auto& a : trusted) X509_STORE_add_cert(pool.get(), a.Cert.get());
  return pool;
}

std::shared_ptr<const Snapshot> kept(const std::pair<std::string, std::string>& key) {
  Cache& c = cache();
  std::lock_guard lock(c.mu);
  auto found = c.byStore.Find(key);
  return found ? *found : nullptr;
}

}  // namespace

uint64_t SnapshotReads() { return reads.load(std::memory_order_relaxed); }

bool KernelWatched(const Snapshot& s) { return s.kept && s.kept->watch; }

std::shared_ptr<const Snapshot> Store::Current() const {
  const auto key = std::make_pair(Root, LocalBase);
  std::shared_ptr<const Snapshot> last = kept(key);
  if (last && last->kept && stillHolds(*last->kept, *last)) return last;
  auto h = open();
  if (last && !last->kept && h.ok() && unchanged(*h, *last)) return last;

  auto s = std::make_shared<Snapshot>();
  const timespec at = fsutil::WallNow();
  bool watched = false;
  std::shared_ptr<KeptDirs> kept;
  if (h.ok()) {
    std::vector<std::string> dirs = {std::string(kTrustDir), std::string(kUntrustDir)};
    for (const auto& more : {baseSources(), baseUntrustSources(), packageSources()}) {
      dirs.insert(dirs.end(), more.begin(), more.end());
    }
    dirs.push_back(untrustSrcIn());
    Opener op(*h);
    watched = watch(*h, op, dirs, s->watched);
    if (watched) kept = op.keep(s->watched);
  }
  s->listing = list(&s->copies);
  reads.fetch_add(1, std::memory_order_relaxed);
  s->pool = s->listing.ok() ? poolOf(s->listing->Trusted) : Pool();
  s->reusable = watched && s->listing.ok() && s->pool.ok() && settled(s->watched, at);
  if (s->reusable && kept && KernelWatch) {
    // The watch begins after the reading: a change made before it shows in
    // the identities, checked once more now that it watches.
    kept->watch = watchAll(*kept, s->watched);
    if (kept->watch && !keptUnchanged(*kept, *s)) s->reusable = false;
  }
  s->kept = std::move(kept);

  Cache& c = cache();
  std::lock_guard lock(c.mu);
  if (s->reusable) {
    c.byStore.Put(key, s);
  } else {
    c.byStore.Erase(key);
  }
  return s;
}

std::optional<base::Result<bool>> Store::trustsKept(const Certificate& cert) const {
  auto hash = SubjectHash(cert.RawSubject());
  std::shared_ptr<const Snapshot> s = kept(std::make_pair(Root, LocalBase));
  if (s && hash.ok() && s->kept && s->kept->watch) {
    if (!quiet(*s->kept)) s = nullptr;
  } else if (s && hash.ok()) {
    auto h = open();
    if (!h.ok() || !unchangedFor(*h, *s, *hash)) s = nullptr;
  } else {
    s = nullptr;
  }
  if (!s) s = Current();
  if (!s->listing.ok()) return std::nullopt;
  if (!hash.ok()) return base::Result<bool>(hash.error());
  // As a search of the directory would: entries of the hash in order, the
  // first that holds the very certificate answers, an unreadable one first
  // ends the search.
  const auto& trusted = s->listing->Trusted;
  for (const auto& c : s->copies) {
    auto hn = parseHashName(c.file);
    if (!hn || hn->hash != *hash) continue;
    if (c.err) {
      return base::Result<bool>(
          base::Fail("{} cannot be read: {}", fsutil::Join(kTrustDir, c.file), base::Cause(c.err)));
    }
    for (size_t i = c.first; i < c.first + c.count && i < trusted.size(); ++i) {
      if (trusted[i].Cert.DER() == cert.DER()) return base::Result<bool>(true);
    }
  }
  return base::Result<bool>(false);
}

}  // namespace truststore
