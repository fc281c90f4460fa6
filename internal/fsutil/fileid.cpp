#include "internal/fsutil/fileid.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <set>
#include <string_view>

#include "internal/fsutil/files.h"
#include "internal/fsutil/watch.h"

namespace fsutil {

FileID FileID::Of(const struct stat& st) {
  FileID id;
  id.present = true;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  id.mode = st.st_mode;
  id.size = st.st_size;
  id.mtimeSec = st.st_mtim.tv_sec;
  id.mtimeNsec = st.st_mtim.tv_nsec;
  id.ctimeSec = st.st_ctim.tv_sec;
  id.ctimeNsec = st.st_ctim.tv_nsec;
  return id;
}

bool Recent(const FileID& id, const timespec& at) {
  return id.present && id.mtimeSec >= at.tv_sec - kRacySeconds;
}

namespace {

// The identity of path, links followed or (own) a link as itself.
bool identityOf(const std::string& path, bool own, FileID* out) {
  struct stat st;
  if ((own ? ::lstat(path.c_str(), &st) : ::stat(path.c_str(), &st)) == 0) {
    *out = FileID::Of(st);
    return true;
  }
  *out = FileID{};
  return errno == ENOENT || errno == ENOTDIR;
}

}  // namespace

bool IdentityOf(const std::string& path, FileID* out) { return identityOf(path, false, out); }

Watched::Watched() = default;
Watched::~Watched() = default;
Watched::Watched(Watched&&) noexcept = default;
Watched& Watched::operator=(Watched&&) noexcept = default;

bool Watched::record(const std::string& path, bool own) {
  FileID id;
  if (!identityOf(path, own, &id)) return false;
  entries_.emplace_back(path, id);
  own_.push_back(own);
  return true;
}

bool Watched::Add(const std::string& path) { return record(path, false); }
bool Watched::AddOwn(const std::string& path) { return record(path, true); }

bool Watched::AddAwaited(const std::string& path) {
  for (std::string p = path;; p = Dir(p)) {
    if (!Add(p)) return false;
    if (entries_.back().second.present || p == "/" || p == ".") return true;
  }
}

bool Watched::sameAsRecorded(size_t i) const {
  FileID now;
  return identityOf(entries_[i].first, own_[i], &now) && now == entries_[i].second;
}

bool Watched::Unchanged() const {
  if (kernel_) {
    if (kernel_->Changed()) return false;
    for (size_t i : stated_) {
      if (!sameAsRecorded(i)) return false;
    }
    return true;
  }
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (!sameAsRecorded(i)) return false;
  }
  return true;
}

namespace {

std::atomic<bool> kernelWatch{true};

}  // namespace

void Watched::SetKernelWatch(bool on) { kernelWatch.store(on); }

bool Watched::WatchByKernel() {
  if (!kernelWatch.load(std::memory_order_relaxed)) return false;
  if (kernel_ || entries_.empty() || entries_.size() > kMaxKernelWatched) return false;
  // A directory is watched before anything in it, so that a name bound
  // anew in it after its own watch began is a change the kernel reports.
  std::vector<size_t> order(entries_.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return std::count(entries_[a].first.begin(), entries_[a].first.end(), '/') <
           std::count(entries_[b].first.begin(), entries_[b].first.end(), '/');
  });
  std::set<std::string_view> dirs;  // recorded directories, by path
  for (const auto& [path, id] : entries_) {
    if (id.present && S_ISDIR(id.mode)) dirs.insert(path);
  }
  // Recorded as absent, in a directory under the watch: nothing can appear
  // there, or beneath it, without a word about that directory.
  std::set<std::string_view> absent;
  auto watch = Watch::Open();
  if (!watch.ok() || !(*watch)->Reserve(entries_.size())) return false;
  std::vector<size_t> stated;
  for (size_t i : order) {
    const auto& [path, id] = entries_[i];
    // A path whose directory is recorded is bound, or left unbound, under
    // that directory's watch; any other is stat'ed at each check, which
    // follows it from the root.
    const std::string parent = Dir(path);
    const bool underWatch =
        (dirs.contains(parent) || absent.contains(parent)) && Base(path) != "." && Base(path) != "..";
    if (!id.present) {
      if (!sameAsRecorded(i)) return false;
      if (underWatch) {
        absent.insert(path);
      } else {
        stated.push_back(i);
      }
      continue;
    }
    if (own_[i] && S_ISLNK(id.mode)) {
      // Replaced or removed, it changes its directory: watched there, and
      // stat'ed where that is not recorded. Its directory's watch began
      // first, so a change made before then shows here.
      if (!sameAsRecorded(i)) return false;
      if (!underWatch) stated.push_back(i);
      continue;
    }
    // Any other path leads to what it led to while the directories on its
    // way stay where they are, which the kernel watches too; where it
    // cannot (a link on the way, say) the path is stat'ed at each check.
    // The way is watched before the path is checked below, so a move made
    // before its watch began shows there.
    if (!underWatch && (*watch)->AddAncestors(path)) stated.push_back(i);
    auto seen = (*watch)->AddPath(path);
    if (!seen.ok() || !(FileID::Of(*seen) == id)) return false;
  }
  // With every path stat'ed anyway the kernel's word would only add a
  // question to each check.
  if (stated.size() == entries_.size()) return false;
  kernel_ = std::move(*watch);
  stated_ = std::move(stated);
  return true;
}

bool Watched::Settled(const timespec& at) const {
  for (const auto& e : entries_) {
    if (Recent(e.second, at)) return false;
  }
  return true;
}

bool RecordEntries(Watched& w, const std::string& dir,
                   const std::function<base::Result<std::vector<std::string>>(const std::string&)>& names,
                   std::initializer_list<const char*> files) {
  const size_t at = w.entries().size();
  if (!w.AddAwaited(dir)) return false;
  if (!w.entries()[at].second.present) return true;
  auto listed = names(dir);
  if (!listed.ok()) return false;
  for (const auto& n : *listed) {
    const std::string entry = Join(dir, n);
    if (!w.Add(entry)) return false;
    for (const char* f : files) {
      if (!w.Add(Join(entry, f))) return false;
    }
  }
  return true;
}

timespec WallNow() {
  timespec at{};
  ::clock_gettime(CLOCK_REALTIME, &at);
  return at;
}

}  // namespace fsutil
