#include "acme/renewal/index.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <unistd.h>
#include <utility>

#include <fmt/format.h>
#include <sys/stat.h>

#include "internal/dns/resolver.h"
#include "internal/fsutil/files.h"
#include "internal/fsutil/hidden.h"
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

// The link a sync makes before it renames it over a name's link:
// "." + name + ".new-" + its maker + "-" + a token, so that the next sync
// can tell a crash's leftover from another sync at work.
fsutil::HiddenForm linkForm() { return fsutil::HiddenForm::Marked(".new-"); }

}  // namespace

base::Error SettleIndex(const std::string& dir) {
  return fsutil::Settle(dir, {{linkForm(), {}, fsutil::Leftover::kLink}});
}

bool indexable(const certstore::Entry& e, const Revocations& revoked) {
  return e.Meta.Source == "acme" && e.Meta.ACME.has_value() && e.KeyPresent && !revoked.Revokes(e);
}

bool linkable(const std::string& name) {
  if (name.starts_with("*.")) return false;
  if (!dns::CanonicalIP(name).empty()) return false;
  return pki::IsHostName(name);
}

Wanted indexWanted(const std::vector<certstore::Entry>& entries, const Revocations& revoked) {
  Wanted out;
  std::map<std::string, base::Time> created;
  for (const auto& e : entries) {
    if (!indexable(e, revoked)) continue;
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
  auto entries = fsutil::ListEntries(dir);
  if (!entries.ok()) return entries.error();
  std::sort(entries->begin(), entries->end(),
            [](const fsutil::DirEntry& a, const fsutil::DirEntry& b) { return a.name < b.name; });

  // The links of syncs that a crash cut short go once their maker is gone;
  // another sync's at work stays.
  std::vector<base::Error> errs;
  if (auto err = SettleIndex(dir)) errs.push_back(err);
  for (const auto& e : *entries) {
    const std::string& n = e.name;
    if (!e.link || linkForm().Parse(n)) continue;
    std::string path = fsutil::Join(dir, n);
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

base::Error syncACMEIndex(const std::string& liveDir, const certstore::Store& store,
                          const std::string& revocationDir) {
  if (liveDir.empty()) return {};
  auto listing = store.List();
  if (!listing) return listing.error();
  auto revoked = ReadRevocations(revocationDir);
  if (!revoked) return revoked.error();
  Wanted wanted = indexWanted(listing->Entries, *revoked);
  if (auto err = fsutil::MkdirAll(liveDir, 0700)) return err;

  std::vector<base::Error> errs;
  if (auto err = sweepIndex(liveDir, wanted, store)) errs.push_back(err);
  for (const auto& [name, entry] : wanted) {
    std::string path = fsutil::Join(liveDir, name);
    std::string target = store.path(entry);
    if (auto cur = readLink(path); cur && *cur == target) continue;
    std::string tmp = fsutil::Join(liveDir, linkForm().Name(name, fsutil::NewToken()));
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
