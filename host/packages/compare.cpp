/*
 * Decides how installed packages stand against the repository catalogues, and explains the result
 * when nothing could be compared. Comparable judges from the catalogues' Read flags whether a
 * verdict is possible, Compare then looks the package up and maps the version order to a state,
 * and Summarise assembles the inventory. stampModified must run before a catalogue is read and
 * confirmModified after it, so that a changed file time reveals a replacement in between.
 */
#include <sys/stat.h>

#include "host/packages/inventory.h"
#include "internal/base/text.h"
#include "internal/fsutil/files.h"

namespace pkginventory {

base::Result<std::string> CatalogueFile(std::string_view dbdir, std::string_view name) {
  if (dbdir.empty() || dbdir.front() != '/') {
    return base::Fail("package database directory {} is not absolute", base::Quote(dbdir));
  }
  // The name must stay a single path component: a slash or ".." would lead out of repos, and a NUL
  // would cut the path short in the system call.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return base::Fail("repository name {} cannot name a catalogue", base::Quote(name));
  }
  std::string path(dbdir);
  path += "/repos/";
  path += name;
  path += "/db";
  return base::CleanPath(path);
}

bool Comparable(std::string_view repository, const std::vector<Catalogue>& catalogues) {
  bool anyRead = false, allRead = true, ownRead = false;
  for (const Catalogue& c : catalogues) {
    anyRead = anyRead || c.Read;
    allRead = allRead && c.Read;
    if (!repository.empty() && base::EqualFoldASCII(c.Name, repository)) {
      if (!c.Read) return false;
      ownRead = true;
    }
  }
  // A package whose own catalogue was read can be judged even if others were not. Without a known
  // repository, every catalogue must have been read, since an unread one might list the package.
  // allRead starts true, so anyRead is what refuses an empty list.
  return anyRead && (ownRead || allRead);
}

State StateFor(bool found, int cmp) {
  if (!found) return kOrphaned;
  switch (cmp) {
    case 0:
      return kCurrent;
    case -1:
      return kUpdate;
    case 1:
      return kAhead;
    // Only exactly -1, 0 and 1 count as an order; a comparator that returns other magnitudes ends
    // here.
    default:
      return kUnknown;
  }
}

void Compare(Package& p, const Index& index, bool comparable, const VersionCmp& cmp) {
  if (!comparable) {
    p.State = kUnknown;
    return;
  }
  // The first catalogue in repository order that lists the name answers,
  // whichever repository the package came from: what pkg itself would
  // install or upgrade from.
  const Remote* r = index.Find(p.Name);
  p.State = StateFor(r != nullptr, r != nullptr ? cmp(p.Version, r->Version) : 0);
  if (r != nullptr && p.State != kUnknown) {
    p.RemoteVersion = r->Version;
    p.RemoteRepository = r->Repository;
  }
}

Inventory Summarise(std::vector<Package> packages, std::vector<Catalogue> catalogues) {
  Inventory inv;
  inv.Packages = std::move(packages);
  inv.Catalogues = std::move(catalogues);
  for (const Catalogue& c : inv.Catalogues) inv.Compared = inv.Compared || c.Read;
  if (inv.Compared) return inv;
  if (inv.Catalogues.empty()) {
    inv.Problem =
        "no repository is configured and enabled, so there is no catalogue to compare against; enable one in "
        "the host's pkg repository configuration and run pkg update";
    return inv;
  }
  std::string why;
  for (const Catalogue& c : inv.Catalogues) {
    if (c.Read) continue;
    if (!why.empty()) why += "; ";
    why += c.Name + ": " + c.Problem;
  }
  inv.Problem = "no usable catalogue (" + why + "); fetch the catalogues with pkg update on the host";
  return inv;
}

void stampModified(Catalogue& c, std::string_view dbdir) {
  if (dbdir.empty()) {
    c.Problem =
        "its timestamp could not be read: libpkg did not report its database directory; check PKG_DBDIR with "
        "pkg config on the host";
    return;
  }
  base::Error err;
  if (auto path = CatalogueFile(dbdir, c.Name)) {
    // Failure sets only Problem: Read stays as it was, because the entries are usable without a
    // time.
    if (auto st = fsutil::Stat(*path)) {
      c.Modified = base::Time::FromUnix(st->st_mtim.tv_sec, static_cast<int32_t>(st->st_mtim.tv_nsec));
      return;
    } else {
      err = st.error();
    }
  } else {
    err = path.error();
  }
  c.Problem =
      "its timestamp could not be read: " + err.Text() + "; fetch it again with pkg update on the host";
}

void confirmModified(Catalogue& c, std::string_view dbdir) {
  base::Time first = c.Modified;
  c.Modified = base::Time{};
  stampModified(c, dbdir);
  // A zero time here means the second stamp failed and has already written its own Problem, which
  // must not be overwritten.
  if (!c.Modified.IsZero() && c.Modified != first) {
    c.Modified = base::Time{};
    c.Problem =
        "the catalogue was replaced while it was being read, so its timestamp is not reported; ask again";
  }
}

}  // namespace pkginventory
