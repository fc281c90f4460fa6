/*
 * Turns what stat reports into identities that can be compared, and keeps a list of them by path.
 * Unchanged stats the paths again, while Settled looks only at the times already recorded.
 */
#include "internal/fsutil/identity.h"

#include <cerrno>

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
  // With at at 100 s, a time of 98 s is recent and 97 s is not; an absent file never is.
  return id.present && id.mtimeSec >= at.tv_sec - kRacySeconds;
}

bool IdentityOf(const std::string& path, FileID* out) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    *out = FileID::Of(st);
    return true;
  }
  *out = FileID{};
  // ENOTDIR, a parent that is no directory, counts as absence too.
  return errno == ENOENT || errno == ENOTDIR;
}

bool Watched::Add(const std::string& path) {
  FileID id;
  if (!IdentityOf(path, &id)) return false;
  entries_.emplace_back(path, id);
  return true;
}

bool Watched::Unchanged() const {
  for (const auto& [path, id] : entries_) {
    FileID now;
    if (!IdentityOf(path, &now) || !(now == id)) return false;
  }
  return true;
}

bool Watched::Settled(const timespec& at) const {
  for (const auto& e : entries_) {
    if (Recent(e.second, at)) return false;
  }
  return true;
}

timespec WallNow() {
  timespec at{};
  ::clock_gettime(CLOCK_REALTIME, &at);
  return at;
}

}  // namespace fsutil
