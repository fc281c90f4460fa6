/*
 * Answers which package owns a path by asking libpkg through the ownership loader, but only once
 * the library's release has been accepted. Available and Owners take the library lock, call load,
 * open the database for that one call and close it again. The release check asks the library which
 * package owns the library file itself, and its acceptance is remembered for the life of the
 * adapter. Loader status codes become errors worded for operators.
 */
#include "host/packages/owner.h"

#include "host/root/root.h"
#include "internal/base/text.h"

namespace pkgowner {

const base::Error ErrUnavailable = base::Error::New("package ownership is not available");
const base::Error ErrNoDatabase = base::Error::New("this host has no package database");

namespace {

// Lets load tell a wrong release, which unloads the library, from the other failures, which keep
// it.
const base::Error errReleaseMismatch = base::Error::New("libpkg release mismatch");

// The packages allowed to own the library file.
bool isPkg(const std::string& name) { return name == "pkg" || name == "pkg-devel"; }

base::Error errUnavailableFor(std::string_view reason) {
  return base::Fail("{}: {}", base::Cause(ErrUnavailable), reason);
}

// Closes the database on every way out of a query.
class OpenDb {
 public:
  OpenDb(pkgload::OwnerLoader& loader, pkgload::Db* db) : loader_(loader), db_(db) {}
  ~OpenDb() { loader_.cb_close(db_); }
  OpenDb(const OpenDb&) = delete;
  OpenDb& operator=(const OpenDb&) = delete;
  pkgload::Db* get() const { return db_; }

 private:
  pkgload::OwnerLoader& loader_;
  pkgload::Db* db_;
};

}  // namespace

base::Error Validate(const std::vector<std::string>& paths) {
  if (paths.empty()) return base::Error::New("paths: name at least one file");
  if (paths.size() > kMaxPaths) {
    return base::Fail("paths: at most {} per call, got {}; ask in batches of {}", kMaxPaths, paths.size(),
                        kMaxPaths);
  }
  for (const std::string& p : paths) {
    if (p.empty()) return base::Error::New("paths: an empty path names no file; remove it");
    // Checked before the messages below quote the path, so an overlong path is reported by its
    // size alone.
    if (p.size() > kMaxPathBytes) {
      return base::Fail("paths: {} bytes is longer than any recorded path; give a path of at most {} bytes",
                          p.size(), kMaxPathBytes);
    }
    if (p.find('\0') != std::string::npos)
      return base::Error::New("paths: a path cannot contain NUL; remove it");
    if (p.front() != '/')
      return base::Fail("paths: {} is not absolute; give the full path from /", base::Quote(p));
    std::string clean = base::CleanPath(p);
    // The clean form is only suggested, not put in place of the path, so an answer's Path is
    // exactly what the caller asked.
    if (clean != p) return base::Fail("paths: {} is not clean; use {}", base::Quote(p), base::Quote(clean));
    if (p.find_first_of("*?[") != std::string::npos) {
      return base::Fail("paths: {} is a pattern; name files", base::Quote(p));
    }
  }
  return {};
}

std::mutex& LibraryLock() {
  static std::mutex* mu = new std::mutex;  // used until exit, by adapters that live until exit
  return *mu;
}

base::Result<std::string> LibraryPath() { return hostroot::Path(kLibraryFile); }

std::string release(std::string_view version) {
  size_t first = version.find('.');
  if (first == std::string_view::npos) return std::string(version);
  // For "2.8.4_2" the second dot is at index 3 and the first three characters remain. With a
  // single dot second is npos, and substr keeps the whole text.
  size_t second = version.find('.', first + 1);
  return std::string(version.substr(0, second));
}

// Needs LibraryLock held, since it reads and sets loaded and uses the loader. Until a release is
// accepted, each call repeats the load and the check, so a cause that has gone away, such as a
// missing database, no longer blocks the next call.
base::Error libpkg::load() {
  if (loaded) return loadErr;
  auto path = LibraryPath();
  std::optional<std::string> msg = path ? loader_.cb_load(*path) : path.error().Text();
  if (msg) return errUnavailableFor("libpkg.so.4: " + *msg);
  if (base::Error err = checkRelease()) {
    // A library of another release is let go, so that a pkg upgraded or
    // downgraded to the right one is picked up by the next call. Any other
    // failure keeps it loaded and checks again next time.
    if (err.Is(errReleaseMismatch)) loader_.cb_unload();
    return err;
  }
  loaded = true;
  return {};
}

base::Error libpkg::checkRelease() {
  auto db = open();
  if (!db) return db.error();
  // The database is closed when the lambda returns, well before load may call cb_unload, after
  // which the loader no longer has the function to close it with.
  base::Result<Ownership> own = [&] {
    OpenDb closer(loader_, *db);
    // Asks for the path as the host names it, even when LibraryPath opened the file under a host
    // root.
    return which(closer.get(), std::string(kLibraryFile));
  }();
  if (!own) return own.error();
  if (!own->Owned || !isPkg(own->Package)) {
    return errUnavailableFor(std::string(kLibraryFile) +
                             " is not recorded as part of the pkg package, so its release cannot be checked; "
                             "reinstall pkg on the host");
  }
  // Only major.minor counts: an installed 2.8.5_1 gives 2.8, as 2.8.4 does, and passes, while
  // 2.9.0 gives 2.9 and is refused.
  if (release(own->Version) != release(kBuiltRelease)) {
    return base::Fail(
        "{}: {}: the host has pkg {} and this agent was built against {}; rebuild the agent against the "
        "installed pkg",
        base::Cause(ErrUnavailable), base::Cause(errReleaseMismatch), own->Version, kBuiltRelease);
  }
  return {};
}

// On success the caller owns the handle and must close it; on an error nothing is left open.
base::Result<pkgload::Db*> libpkg::open() {
  pkgload::Db* db = nullptr;
  switch (loader_.cb_open(&db)) {
    case 0:
      return db;
    case 1:
      return base::Fail("{}; install packages with pkg(8) first, or ask a host that has them",
                          base::Cause(ErrNoDatabase));
    case 2:
      return base::Error::New(
          "the package database cannot be read by this agent; check that the account it runs as can read "
          "/var/db/pkg");
    case 3:
      return base::Error::New(
          "the package database is refused as insecure: its files are writable by other accounts; restore "
          "their ownership and modes before asking again");
    case 4:
      return base::Error::New(
          "libpkg could not check access to the package database; check it with pkg check on the host");
    case 6:
      return base::Error::New(
          "libpkg refused the package database's read lock; ask again shortly, and check it with pkg check "
          "on the host if it persists");
    // Status 5, and any status not listed above.
    default:
      return base::Error::New(
          "the package database could not be opened; check it with pkg check on the host");
  }
}

base::Result<Ownership> libpkg::which(pkgload::Db* db, const std::string& path) {
  pkgload::Copied name, version, origin;
  int status = loader_.cb_which(db, path, &name, &version, &origin);
  if (status == 0) return Ownership{.Path = path};
  // An absent text becomes an empty string, which the JSON form leaves out.
  if (status == 1) {
    return Ownership{.Path = path,
                     .Owned = true,
                     .Package = name.value_or(""),
                     .Version = version.value_or(""),
                     .Origin = origin.value_or("")};
  }
  return base::Fail("the package database could not answer for {}; check it with pkg check on the host",
                      path);
}

// Opens the database on each call, even when load has long succeeded, so a database that became
// unreadable later is still noticed. On the first call it is opened twice in turn, first by the
// release check and then here.
base::Error libpkg::Available() {
  std::lock_guard<std::mutex> hold(LibraryLock());
  if (base::Error err = load()) return err;
  auto db = open();
  if (!db) return db.error();
  loader_.cb_close(*db);
  return {};
}

base::Result<std::vector<Ownership>> libpkg::Owners(const std::vector<std::string>& paths) {
  // Comes before the lock, so a bad request neither waits for the library nor loads it.
  if (base::Error err = Validate(paths)) return err;
  std::lock_guard<std::mutex> hold(LibraryLock());
  if (base::Error err = load()) return err;
  auto db = open();
  if (!db) return db.error();
  // Declared after hold and so destroyed before it: the database closes while the lock is still
  // held, also when a path fails midway.
  OpenDb closer(loader_, *db);
  std::vector<Ownership> out;
  out.reserve(paths.size());
  for (const std::string& p : paths) {
    auto own = which(closer.get(), p);
    if (!own) return own.error();
    out.push_back(std::move(*own));
  }
  return out;
}

// Built on the first call and shared afterwards, so an accepted release holds for all users of
// this adapter.
std::shared_ptr<Database> Default() {
  static const std::shared_ptr<Database> db = std::make_shared<libpkg>(pkgload::Owner());
  return db;
}

// Goes by the concrete type; an adapter of any other type gets the general name on the last line.
std::string AdapterName(const std::shared_ptr<Database>& db) {
  if (!db) return "<nil>";
  if (dynamic_cast<const Unavailable*>(db.get())) return "no adapter";
  if (dynamic_cast<const libpkg*>(db.get())) return "*pkgowner.libpkg";
  return "*pkgowner.Database";
}

}  // namespace pkgowner
