// Reads of the trust store served from the last reading while no file it
// came from changed. The identities are taken before the files are read, so
// a change made while reading leaves a recorded identity that no longer
// matches and the next read reads again.
#include "host/truststore/snapshot.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <mutex>

#include "host/truststore/ops.h"
#include "internal/base/text.h"
#include "internal/fsutil/files.h"
#include "internal/fsutil/identity.h"

namespace truststore {

namespace {

struct Cache {
  std::mutex mu;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<const Snapshot>> byStore;
};

Cache& cache() {
  static Cache c;
  return c;
}

// The directory at handle path dir, links followed as a listing follows
// them; an empty descriptor with present false when it does not exist.
base::Result<fsutil::Fd> openWatched(const RootDir& h, const std::string& dir) {
  auto target = resolve(h, dir);
  if (!target.ok()) return target.error();
  return h.OpenDir(*target);
}

// The identity of dir and of each watched entry, in place; false when one
// cannot be had for another reason than absence.
bool stampDir(const RootDir& h, WatchedDir& w) {
  w.id = FileID{};
  auto fd = openWatched(h, w.dir);
  if (!fd.ok()) {
    for (auto& e : w.entries) e.second = FileID{};
    return isNotExist(fd.error());
  }
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return false;
  w.id = FileID::Of(st);
  for (auto& [name, id] : w.entries) {
    if (::fstatat(fd->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      id = FileID::Of(st);
    } else if (errno == ENOENT || errno == ENOTDIR) {
      id = FileID{};
    } else {
      return false;
    }
  }
  return true;
}

// The identity of w's last entry (and of w itself when not yet had).
bool stampLast(const RootDir& h, WatchedDir& w) {
  auto fd = openWatched(h, w.dir);
  if (!fd.ok()) return isNotExist(fd.error());
  struct stat st;
  if (!w.id.present) {
    if (::fstat(fd->get(), &st) != 0) return false;
    w.id = FileID::Of(st);
  }
  auto& [name, id] = w.entries.back();
  if (::fstatat(fd->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    id = FileID::Of(st);
    return true;
  }
  return errno == ENOENT || errno == ENOTDIR;
}

// Whether every watched identity is still the recorded one.
bool unchanged(const RootDir& h, const Snapshot& s) {
  for (const auto& w : s.watched) {
    WatchedDir now = w;
    if (!stampDir(h, now) || !(now.id == w.id)) return false;
    for (size_t i = 0; i < w.entries.size(); ++i) {
      if (!(now.entries[i].second == w.entries[i].second)) return false;
    }
  }
  return true;
}

WatchedDir& watchedFor(std::vector<WatchedDir>& all, const std::string& dir) {
  for (auto& w : all) {
    if (w.dir == dir) return w;
  }
  all.push_back(WatchedDir{dir, {}, {}});
  return all.back();
}

// Records every directory the listing reads with all its entries, then the
// hops of every link among them, each stamped before anything is read.
// False when an identity cannot be had: the reading is then not kept.
bool watch(const RootDir& h, const std::vector<std::string>& dirs, std::vector<WatchedDir>& out) {
  size_t hops = 0;
  for (const auto& d : dirs) {
    WatchedDir& w = watchedFor(out, rel(d));
    if (!stampDir(h, w)) return false;  // the directory first: an entry added later changes it
    if (!w.id.present) continue;
    auto entries = readDir(h, w.dir);
    if (!entries.ok()) return false;
    for (const auto& e : *entries) w.entries.push_back({e.name, FileID{}});
    if (!stampDir(h, w)) return false;
  }
  // Links, hop by hop: certctl's copies are links into the source directories.
  for (size_t i = 0; i < out.size(); ++i) {
    for (size_t j = 0; j < out[i].entries.size(); ++j) {
      if (!S_ISLNK(out[i].entries[j].second.mode)) continue;
      std::string path = fsutil::Join(out[i].dir, out[i].entries[j].first);
      auto target = h.Readlink(path);
      if (!target.ok()) return false;
      std::string next = target->starts_with('/')
                             ? rel(*target)
                             : rel(base::CleanPath(fsutil::Dir("/" + path) + "/" + *target));
      std::string dir = fsutil::Dir(next), name = fsutil::Base(next);
      WatchedDir& hop = watchedFor(out, dir);
      bool known = false;
      for (const auto& e : hop.entries) known = known || e.first == name;
      if (known) continue;
      // Bounded for the whole store: at most one hop per entry seen so far.
      if (++hops > kMaxDirEntries) return false;
      hop.entries.push_back({name, FileID{}});
      if (!stampLast(h, hop)) return false;
    }
  }
  return true;
}

// No time too close to the reading: see fsutil::Recent.
bool settled(const std::vector<WatchedDir>& all, const timespec& at) {
  for (const auto& w : all) {
    if (fsutil::Recent(w.id, at)) return false;
    for (const auto& e : w.entries) {
      if (fsutil::Recent(e.second, at)) return false;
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

}  // namespace

std::shared_ptr<const Snapshot> Store::Current() const {
  const auto key = std::make_pair(Root, LocalBase);
  std::shared_ptr<const Snapshot> last;
  {
    std::lock_guard lock(cache().mu);
    if (auto it = cache().byStore.find(key); it != cache().byStore.end()) last = it->second;
  }
  auto h = open();
  if (last && h.ok() && unchanged(*h, *last)) return last;

  auto s = std::make_shared<Snapshot>();
  const timespec at = fsutil::WallNow();
  bool watched = false;
  if (h.ok()) {
    std::vector<std::string> dirs = {std::string(kTrustDir), std::string(kUntrustDir)};
    for (const auto& more : {baseSources(), baseUntrustSources(), packageSources()}) {
      dirs.insert(dirs.end(), more.begin(), more.end());
    }
    dirs.push_back(untrustSrcIn());
    watched = watch(*h, dirs, s->watched);
  }
  s->listing = List();
  s->pool = s->listing.ok() ? poolOf(s->listing->Trusted) : Pool();
  s->reusable = watched && s->listing.ok() && s->pool.ok() && settled(s->watched, at);

  std::lock_guard lock(cache().mu);
  if (s->reusable) {
    cache().byStore[key] = s;
  } else {
    cache().byStore.erase(key);
  }
  return s;
}

}  // namespace truststore
