/*
 * Reads installed packages and repository catalogues through libpkg and hands them to the
 * comparison code. Installed drives the work under the library lock: it checks access, lists and
 * stamps the catalogues, opens the database, indexes the catalogues, confirms their times and then
 * walks the local packages. A catalogue that cannot be read is marked unread with its reason and
 * the work goes on, but a failure of the local database ends the call with an error. Available
 * stops after the access check.
 */
#include "host/packages/inventory.h"

#include <fmt/format.h>

namespace pkginventory {

const base::Error ErrUnavailable = base::Error::New("the package inventory is not available");
const base::Error ErrNoDatabase = base::Error::New("this host has no package database");

namespace {

constexpr std::string_view kLibraryName = "libpkg.so.4";

base::Error unavailableLibrary(std::string_view library, std::string_view detail) {
  return base::Fail("{}: {}: {}; install or reinstall pkg on the host", base::Cause(ErrUnavailable), library,
                      detail);
}

// Status 0 returns an empty error, which tests false in the callers. dir matters only for status
// 2.
base::Error accessResult(int status, std::string_view dir) {
  switch (status) {
    case 0:
      return {};
    case 1:
      return base::Fail("{}; install packages with pkg(8) first", base::Cause(ErrNoDatabase));
    case 2:
      return base::Fail(
          "the package database cannot be read by this agent; check that the account it runs as can read {}",
          dir.empty() ? "the pkg database directory" : dir);
    case 3:
      return base::Error::New(
          "the package database is refused as insecure: its files are writable by other accounts; restore "
          "their ownership and modes before asking again");
    default:
      return base::Error::New(
          "libpkg could not check access to the package database; check it with pkg check on the host");
  }
}

// Building a std::string from a null pointer is undefined, so null becomes the empty string here.
std::string gostr(const char* s) { return s != nullptr ? std::string(s) : std::string(); }

// The time goes too, because it may have been stamped before the reading failed.
void unread(Catalogue& c, std::string problem) {
  c.Read = false;
  c.Modified = base::Time{};
  c.Problem = std::move(problem);
}

// Frees a package record and an iterator on every way out of a walk.
class Walk {
 public:
  Walk(pkgload::InventoryLoader& loader, pkgload::Iterator* it) : loader_(loader), it_(it) {}
  ~Walk() {
    // The record is released before the iterator it came from; it is still null if the walk ended
    // before a first record.
    if (rec != nullptr) loader_.pi_free(rec);
    loader_.pi_itfree(it_);
  }
  // A copy would free the same record and iterator twice.
  Walk(const Walk&) = delete;
  Walk& operator=(const Walk&) = delete;
  pkgload::Iterator* it() const { return it_; }

  // Each step of a walk gets this by address, so the destructor sees whatever record the last step
  // left.
  pkgload::Package* rec = nullptr;

 private:
  pkgload::InventoryLoader& loader_;
  pkgload::Iterator* it_;
};

}  // namespace

// On success the lock is returned still held, and the caller must keep it for as long as it uses
// loader_. Both Available and Installed do so by holding the result in a local.
base::Result<std::unique_lock<std::mutex>> libpkg::loadChecked() {
  std::unique_lock<std::mutex> lock(pkgowner::LibraryLock());
  bool was = loaded;
  // The ownership check takes this same lock and std::mutex is not recursive, so holding it across
  // the call would deadlock.
  lock.unlock();
  if (!was) {
    // The ownership check loads the library, checks its release and opens
    // the database under the same lock, which it takes itself.
    if (base::Error err = owners_->Available()) {
      // pkgowner has errors of the same names; these two are restated under this package's own,
      // and others pass through unchanged.
      if (err.Is(pkgowner::ErrUnavailable))
        return base::Fail("{}: {}", base::Cause(ErrUnavailable), base::Cause(err));
      if (err.Is(pkgowner::ErrNoDatabase)) {
        return base::Fail("{}; install packages with pkg(8) first", base::Cause(ErrNoDatabase));
      }
      return err;
    }
  }
  lock.lock();
  // Another thread may have finished loading while the lock was free. If loading fails below,
  // loaded stays false and the next call tries again.
  if (loaded) return lock;
  auto path = pkgowner::LibraryPath();
  // A failure to find the library and a failure to load it end up in the same message; an empty
  // optional means success.
  std::optional<std::string> msg = path ? loader_.pi_load(*path) : path.error().Text();
  if (msg) return unavailableLibrary(kLibraryName, *msg);
  loaded = true;
  return lock;
}

std::string libpkg::dbdirOr(std::string_view fallback) {
  std::string dir = gostr(loader_.pi_dbdir());
  return dir.empty() ? std::string(fallback) : dir;
}

base::Error libpkg::localAccess() {
  int status = loader_.pi_access_local();
  // The directory is asked for only when the message will name it.
  return accessResult(status, status == 2 ? dbdirOr("the pkg database directory") : "");
}

base::Error libpkg::Available() {
  auto lock = loadChecked();
  if (!lock) return lock.error();
  return localAccess();
}

std::vector<Catalogue> libpkg::catalogues() {
  std::vector<Catalogue> out;
  // A null cursor starts the walk over the repositories, and a null name ends it.
  pkgload::Repo* cursor = nullptr;
  while (const char* name = loader_.pi_repo_next(&cursor)) out.push_back(Catalogue{.Name = name});
  for (Catalogue& c : out) {
    int status = loader_.pi_access_repo(c.Name);
    switch (status) {
      case libpkgabi::kOK:
        // So far this means only that reading is permitted; openFor and index can still withdraw
        // it through unread.
        c.Read = true;
        break;
      case libpkgabi::kNoDatabase:
        c.Problem = "no catalogue on disk; fetch it with pkg update on the host";
        break;
      case libpkgabi::kNoAccess:
        c.Problem =
            "the catalogue cannot be read by this agent; check that the account it runs as can read the pkg "
            "database directory's repos";
        break;
      case libpkgabi::kInsecure:
        c.Problem =
            "the catalogue is refused as insecure: its files are writable by other accounts; restore their "
            "ownership and modes";
        break;
      default:
        c.Problem = fmt::format(
            "libpkg could not check the catalogue (error {}); check it with pkg update on the host", status);
    }
  }
  return out;
}

base::Result<pkgload::Db*> libpkg::openFor(std::vector<Catalogue>& cats) {
  bool any = false;
  for (const Catalogue& c : cats) any = any || c.Read;
  pkgload::Db* db = nullptr;
  // The flag asks for the catalogues to be attached, which is pointless when none of them can be
  // read.
  int status = loader_.pi_open(&db, any);
  if (status == 6) {
    // A failure to attach costs only the comparison: the catalogues are marked unread and the
    // database is opened again without them. The packages are then still listed, each with an
    // unknown state.
    for (Catalogue& c : cats) {
      if (c.Read) {
        unread(c,
               "libpkg could not attach the catalogues to the package database; fetch them again with pkg "
               "update on the host");
      }
    }
    status = loader_.pi_open(&db, false);
  }
  if (status == 0) return db;
  if (status == 7) {
    return base::Error::New(
        "libpkg refused the package database's read lock; ask again shortly, and check it with pkg check on "
        "the host if it persists");
  }
  return base::Error::New("the package database could not be opened; check it with pkg check on the host");
}

base::Result<size_t> libpkg::readCatalogue(pkgload::Db* db, const std::string& repo, Index& idx) {
  pkgload::Iterator* it = loader_.pi_catalogue(db, repo);
  if (it == nullptr) {
    return base::Error::New(
        "libpkg could not query this catalogue; fetch it again with pkg update on the host");
  }
  Walk walk(loader_, it);
  // Entries are held back here until the end of the walk, so an early return leaves idx as it was.
  std::vector<std::pair<std::string, Remote>> entries;
  for (;;) {
    const char* name = nullptr;
    const char* version = nullptr;
    int r = loader_.pi_next_remote(walk.it(), &walk.rec, &name, &version);
    if (r == 0) break;
    if (r != 1) {
      return base::Error::New(
          "the catalogue could not be read to the end; fetch it again with pkg update on the host");
    }
    entries.emplace_back(name, Remote{.Version = version, .Repository = repo});
  }
  // Only a catalogue read to its end enters the index.
  for (auto& [name, remote] : entries) idx.Add(name, std::move(remote));
  // The loop above moves the contents out but leaves the elements in place, so the size still
  // counts them.
  return entries.size();
}

// Catalogues are added in their listed order, on which Compare relies when it takes the first
// entry for a name.
void libpkg::index(pkgload::Db* db, std::vector<Catalogue>& cats, Index& idx) {
  for (Catalogue& c : cats) {
    if (!c.Read) continue;
    auto n = readCatalogue(db, c.Name, idx);
    if (!n) {
      unread(c, n.error().Text());
    } else if (*n == 0) {
      unread(c,
             "no packages could be read from this catalogue: libpkg did not open it, or it is empty; fetch "
             "it again with pkg update on the host");
    }
  }
}

int libpkg::versionCmp(const std::string& a, const std::string& b) { return loader_.pi_vcmp(a, b); }

base::Result<std::vector<Package>> libpkg::list(pkgload::Db* db, const Index& idx,
                                                const std::vector<Catalogue>& cats) {
  pkgload::Iterator* it = loader_.pi_local(db);
  if (it == nullptr) {
    return base::Error::New("the package database could not be queried; check it with pkg check on the host");
  }
  Walk walk(loader_, it);
  VersionCmp cmp = [this](const std::string& a, const std::string& b) { return versionCmp(a, b); };
  std::vector<Package> out;
  for (;;) {
    pkgload::Copied name, version, origin, repository;
    int r = loader_.pi_next(walk.it(), &walk.rec, &name, &version, &origin, &repository);
    if (r == 0) break;
    // 0 is the regular end and a negative result a failure; a partial list is dropped rather than
    // returned as if it were complete.
    if (r < 0) {
      return base::Error::New(
          "the package database could not be read to the end; check it with pkg check on the host");
    }
    Package p{.Name = name.value_or(""),
              .Version = version.value_or(""),
              .Origin = origin.value_or(""),
              .Repository = repository.value_or("")};
    // A missing repository has become "" above, for which Comparable demands that every catalogue
    // was read.
    Compare(p, idx, Comparable(p.Repository, cats), cmp);
    out.push_back(std::move(p));
  }
  return out;
}

base::Result<Inventory> libpkg::Installed() {
  auto lock = loadChecked();
  if (!lock) return lock.error();
  if (base::Error err = localAccess()) return err;
  std::vector<Catalogue> cats = catalogues();
  // If libpkg reports no directory this stays empty, and stampModified turns that into a problem
  // on each readable catalogue.
  std::string dbdir = dbdirOr("");
  // Stamping comes before openFor, so that a catalogue replaced during opening or reading shows up
  // as a changed time.
  for (Catalogue& c : cats) {
    if (c.Read) stampModified(c, dbdir);
  }
  auto db = openFor(cats);
  if (!db) return db.error();
  // Locals are destroyed in reverse order, so the database is closed on each return below while
  // lock is still held.
  struct Closer {
    pkgload::InventoryLoader& loader;
    pkgload::Db* db;
    ~Closer() { loader.pi_close(db); }
  } closer{loader_, *db};
  Index idx;
  index(*db, cats, idx);
  for (Catalogue& c : cats) {
    // A catalogue whose first stamp failed is skipped, which keeps the reason already recorded.
    if (c.Read && !c.Modified.IsZero()) confirmModified(c, dbdir);
  }
  auto pkgs = list(*db, idx, cats);
  if (!pkgs) return pkgs.error();
  return Summarise(std::move(*pkgs), std::move(cats));
}

std::shared_ptr<Source> Default() {
  // The static is initialised once even if threads race here, so callers share one libpkg and its
  // loaded flag.
  static const std::shared_ptr<Source> src =
      std::make_shared<libpkg>(pkgowner::Default(), pkgload::Inventory());
  return src;
}

std::string AdapterName(const std::shared_ptr<Source>& src) {
  // Without this test a null source would fail both casts and be reported as the general
  // "*pkginventory.Source".
  if (!src) return "<nil>";
  if (dynamic_cast<const Unavailable*>(src.get())) return "no adapter";
  if (dynamic_cast<const libpkg*>(src.get())) return "*pkginventory.libpkg";
  return "*pkginventory.Source";
}

}  // namespace pkginventory
