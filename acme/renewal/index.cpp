#include "acme/renewal/index.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <map>
#include <unistd.h>
#include <utility>

#include <fmt/format.h>
#include <sys/stat.h>

#include "internal/dns/resolver.h"
#include "internal/fsutil/files.h"
#include "pki/names.h"

namespace acmerenewal {

namespace {

// The link's target, or an error when it is no link or cannot be read.
base::Result<std::string> readLink(const std::string& path) {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
  if (n < 0) return base::Error::FromErrno(errno, path);
  if (static_cast<size_t>(n) == buf.size()) return base::Error::New(path + ": the link's target is too long");
  buf.resize(static_cast<size_t>(n));
  return buf;
}

// Collected errors as one: their texts one per line, the errors kept as
// causes.
base::Error joined(std::vector<base::Error> errs) {
  if (errs.empty()) return {};
  if (errs.size() == 1) return errs.front();
  std::string text;
  for (const auto& e : errs) {
    if (!text.empty()) text += '\n';
    text += e.Text();
  }
  return base::Error::Wrap(std::move(text), std::move(errs));
}

}  // namespace

bool indexable(const certstore::Entry& e) {
  return e.Meta.Source == "acme" && e.Meta.ACME.has_value() && e.Meta.Revoked.IsZero() && e.KeyPresent;
}

bool linkable(const std::string& name) {
  if (name.starts_with("*.")) return false;
  if (!dns::CanonicalIP(name).empty()) return false;
  return pki::IsHostName(name);
}

Wanted indexWanted(const std::vector<certstore::Entry>& entries) {
  Wanted out;
  std::map<std::string, base::Time> created;
  for (const auto& e : entries) {
    if (!indexable(e)) continue;
    for (const auto& name : e.Meta.ACME->Names) {
      if (!linkable(name)) continue;
      auto it = created.find(name);
      if (it == created.end() || e.Meta.Created > it->second) {
        out[name] = e.Name;
        created[name] = e.Meta.Created;
      }
    }
  }
  return out;
}

base::Error sweepIndex(const std::string& dir, const Wanted& wanted, const certstore::Store& store) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return base::Error::FromErrno(errno, dir);
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* ent = ::readdir(d)) {
    std::string n = ent->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  int readErr = errno;
  ::closedir(d);
  if (readErr != 0) return base::Error::FromErrno(readErr, dir);
  std::sort(names.begin(), names.end());

  std::vector<base::Error> errs;
  for (const auto& n : names) {
    std::string path = fsutil::Join(dir, n);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
    auto it = wanted.find(n);
    if (it != wanted.end()) {
      auto target = readLink(path);
      if (target && *target == store.path(it->second)) continue;
    }
    if (auto err = fsutil::Unlink(path); err && err.Errno() != ENOENT) {
      errs.push_back(base::Error::FromErrno(err.Errno(), "removing " + path));
    }
  }
  return joined(std::move(errs));
}

base::Error syncACMEIndex(const std::string& liveDir, const certstore::Store& store) {
  if (liveDir.empty()) return {};
  auto listing = store.List();
  if (!listing) return listing.error();
  Wanted wanted = indexWanted(listing->Entries);
  if (auto err = fsutil::MkdirAll(liveDir, 0700)) return err;

  std::vector<base::Error> errs;
  if (auto err = sweepIndex(liveDir, wanted, store)) errs.push_back(err);
  for (const auto& [name, entry] : wanted) {
    std::string path = fsutil::Join(liveDir, name);
    std::string target = store.path(entry);
    if (auto cur = readLink(path); cur && *cur == target) continue;
    std::string tmp = fsutil::Join(liveDir, "." + name + ".new");
    if (fsutil::Lstat(tmp).ok()) (void)fsutil::Unlink(tmp);
    if (auto err = fsutil::Symlink(target, tmp)) {
      errs.push_back(base::Error::FromErrno(err.Errno(), "making the link " + tmp));
      continue;
    }
    // Renaming over a file or a directory would replace what someone else
    // put there (or fail half-way for a directory): only links are ours.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
      (void)fsutil::Unlink(tmp);
      errs.push_back(base::Error::New(
          fmt::format("{} is not a symbolic link, so it is left in place and {} gets no link", path, name)));
      continue;
    }
    if (auto err = fsutil::Rename(tmp, path)) {
      errs.push_back(base::Error::FromErrno(err.Errno(), "putting the link " + path + " in place"));
      (void)fsutil::Unlink(tmp);
    }
  }
  return joined(std::move(errs));
}

}  // namespace acmerenewal
