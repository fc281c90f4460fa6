// Reads of the trust store served from the last reading while no file it
// came from changed, kept as every other reading of files is
// (fsutil::Kept). The identities are taken before the files are read, so a
// change made while reading leaves a recorded identity that no longer
// matches and the next read reads again.
#include "host/truststore/reading.h"

#include <cerrno>
#include <climits>
#include <map>
#include <optional>
#include <unistd.h>

#include <sys/stat.h>

#include "host/truststore/ops.h"
#include "internal/base/text.h"
#include "internal/fsutil/files.h"
#include "internal/fsutil/fileid.h"
#include "internal/fsutil/kept.h"

namespace truststore {

namespace {

// One reading for each of the few stores a process reads (an agent reads
// one, its tests a few at a time); each holds a kernel watch.
fsutil::Kept<Reading>& kept() {
  static fsutil::Kept<Reading> k(4);
  return k;
}

std::string keyOf(const Store& s) { return s.Root + std::string(1, '\0') + s.LocalBase; }

// Links followed on the way to one name before the walk gives up, as the
// root handle (through directories) and the store (at the name itself)
// give up on a loop.
constexpr int kMaxHops = 64;

// Records in a Watched what a listing of the store reads, each identity
// taken before anything is read: every directory the listing reads with
// every entry in it, and where each link among them leads, hop by hop.
// Paths are followed inside the root as the listing follows them (an
// absolute link starts again at the root, ".." stops there), and each name
// is recorded as itself: a link as the link, which cannot change without
// its directory changing, and a file as the file. A directory on the way to
// a name is recorded only where it is a link, or where the name is missing
// and would appear in it: the kernel's watch keeps the way to each recorded
// path on its own (Watched::WatchByKernel), and a stat of the path follows
// it from the root. (Under a root other than "/", a stat follows a link on
// the way as this machine reads it, not inside the root: a directory there
// swapped for an absolute link shows as a change, unless the link leads,
// on this machine, to the very files recorded.)
class Recorder {
 public:
  Recorder(const RootDir& h, fsutil::Watched& w) : h_(h), w_(w) {}

  // Records the directory at handle path dir and every entry in it, with
  // where each leads. False when an identity or the names cannot be had.
  bool Dir(const std::string& dir) {
    auto at = name(dir);
    if (!at) return false;
    if (!at->dir) return true;
    auto entries = readDir(h_, at->path);
    if (!entries.ok()) return false;
    for (const auto& e : *entries) {
      if (!name(fsutil::Join(at->path, e.name))) return false;
    }
    return true;
  }

 private:
  // Where a handle path leads: the handle path of what it names there (no
  // link on its way), and whether that is a directory.
  struct Place {
    std::string path;
    bool dir = false;
  };

  // The identity recorded for handle path p, recorded now if it was not; null
  // when it cannot be had. The root is recorded with links followed: the
  // handle opened it through any link to it.
  const fsutil::FileID* record(const std::string& p) {
    if (auto it = recorded_.find(p); it != recorded_.end()) return &it->second;
    const std::string host = h_.Host(p);
    if (!(p == "." ? w_.Add(host) : w_.AddOwn(host))) return nullptr;
    return &recorded_.emplace(p, w_.entries().back().second).first->second;
  }

  // Records the link at handle path p; where it leads (a handle path), or
  // empty past kMaxHops, where the listing gives up too. nullopt when it
  // cannot be read, or when the store's links lead through more hops than
  // it has entries.
  std::optional<std::string> hop(const std::string& p, int hops) {
    if (!record(p)) return std::nullopt;
    if (hops >= kMaxHops) return std::string();
    if (++hopsSeen_ > kMaxDirEntries) return std::nullopt;
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(h_.Host(p).c_str(), buf, sizeof buf);
    if (n < 0 || static_cast<size_t>(n) >= sizeof buf) return std::nullopt;
    const std::string target(buf, static_cast<size_t>(n));
    // certctl's copies name their sources absolutely: inside the root.
    if (target.starts_with('/')) return rel(target);
    return rel(base::CleanPath(fsutil::Dir("/" + p) + "/" + target));
  }

  // Where the directory at handle path d leads, links followed, recording
  // each link met and, where a name on the way is missing or no directory,
  // that name and the directory it would appear in.
  std::optional<Place> way(const std::string& d, int hops) {
    if (d == ".") return Place{".", true};
    if (auto it = ways_.find(d); it != ways_.end()) return it->second;
    auto up = way(fsutil::Dir(d), hops);
    if (!up) return std::nullopt;
    Place out{fsutil::Join(up->path, fsutil::Base(d)), false};
    if (up->dir) {
      struct stat st;
      if (::lstat(h_.Host(out.path).c_str(), &st) != 0) {
        if ((errno != ENOENT && errno != ENOTDIR) || !record(out.path) || !record(up->path))
          return std::nullopt;
      } else if (S_ISLNK(st.st_mode)) {
        auto next = hop(out.path, hops);
        if (!next) return std::nullopt;
        if (!next->empty()) {
          auto led = way(*next, hops + 1);
          if (!led) return std::nullopt;
          out = *led;
        }
      } else if (S_ISDIR(st.st_mode)) {
        out.dir = true;
      } else if (!record(out.path)) {
        return std::nullopt;
      }
    }
    ways_[d] = out;
    return out;
  }

  // Records handle path p itself and, when it is a link, where it leads,
  // hop by hop; where it finally leads.
  std::optional<Place> name(const std::string& start) {
    if (auto it = names_.find(start); it != names_.end()) return it->second;
    std::vector<std::string> chain;
    Place out;
    for (std::string p = start;;) {
      chain.push_back(p);
      auto up = way(fsutil::Dir(p), static_cast<int>(chain.size()) - 1);
      if (!up) return std::nullopt;
      out = Place{fsutil::Join(up->path, fsutil::Base(p)), false};
      if (!up->dir) break;
      const fsutil::FileID* id = record(out.path);
      if (!id) return std::nullopt;
      if (!id->present) {
        if (!record(up->path)) return std::nullopt;
        break;
      }
      if (!S_ISLNK(id->mode)) {
        out.dir = S_ISDIR(id->mode);
        break;
      }
      auto next = hop(out.path, static_cast<int>(chain.size()) - 1);
      if (!next) return std::nullopt;
      if (next->empty()) break;
      if (auto it = names_.find(*next); it != names_.end()) {
        out = it->second;
        break;
      }
      p = *next;
    }
    for (const auto& p : chain) names_[p] = out;
    return out;
  }

  const RootDir& h_;
  fsutil::Watched& w_;
  std::map<std::string, fsutil::FileID> recorded_;  // by handle path
  std::map<std::string, Place> ways_;               // directories, by the handle path asked
  std::map<std::string, Place> names_;              // names, by the handle path asked
  size_t hopsSeen_ = 0;
};

base::Result<ossl::X509StorePtr> poolOf(const std::vector<Anchor>& trusted) {
  ossl::ClearErrorOnReturn guard;
  ossl::X509StorePtr pool(X509_STORE_new());
  if (!pool) return base::Error::New("truststore: no memory for a certificate pool");
  for (const auto& a : trusted) X509_STORE_add_cert(pool.get(), a.Cert.get());
  return pool;
}

}  // namespace

uint64_t StoreReads() { return kept().Reads(); }

bool KernelWatched(const Store& store) { return kept().KernelWatched(keyOf(store)); }

std::shared_ptr<const Reading> Store::Current() const {
  auto got = kept().Get(
      keyOf(*this),
      [&](fsutil::Watched& w) {
        auto h = open();
        if (!h.ok()) return false;
        std::vector<std::string> dirs = {std::string(kTrustDir), std::string(kUntrustDir)};
        for (const auto& more : {baseSources(), baseUntrustSources(), packageSources()}) {
          dirs.insert(dirs.end(), more.begin(), more.end());
        }
        dirs.push_back(untrustSrcIn());
        Recorder r(*h, w);
        for (const auto& d : dirs) {
          if (!r.Dir(rel(d))) return false;
        }
        return true;
      },
      [&]() -> base::Result<Reading> {
        Reading s;
        s.listing = list(&s.copies);
        s.pool = s.listing.ok() ? poolOf(s.listing->Trusted) : Pool();
        return s;
      },
      // A store that cannot be read is read again at every call.
      [](const Reading& s) { return s.listing.ok() && s.pool.ok(); });
  // Every reading succeeds: a reading holds why the store could not be read.
  if (got.ok()) return *got;
  auto failed = std::make_shared<Reading>();
  failed->listing = got.error();
  failed->pool = got.error();
  return failed;
}

std::optional<base::Result<bool>> Store::trustsKept(const Certificate& cert) const {
  std::shared_ptr<const Reading> s = Current();
  if (!s->listing.ok()) return std::nullopt;
  auto hash = SubjectHash(cert.RawSubject());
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
