// The two loaders of the system package library. Each opens the library
// file itself, resolves the functions it needs into a table of its own,
// initialises the library once, and wraps the few calls its adapter makes in
// flat operations with plain results and small status codes. Neither locks:
// every call is made with the package library lock held (owner.h).
//
// The ownership loader serves package ownership; the inventory loader serves
// the package inventory. Both load the same file, so the dynamic loader hands
// them one library, initialised by whichever loaded first.
#pragma once

#include <optional>
#include <string>

#include "host/packages/libpkg_abi.h"

namespace pkgload {

using libpkgabi::Db;
using libpkgabi::Iterator;
using libpkgabi::Package;
using libpkgabi::Repo;

// A text copied out of the library; absent when the library had none.
using Copied = std::optional<std::string>;

// What the ownership loader resolves, in the order it resolves them.
struct OwnerTable {
  void* handle = nullptr;
  libpkgabi::pkg_init_fn pkg_init = nullptr;
  libpkgabi::pkg_initialized_fn pkg_initialized = nullptr;
  libpkgabi::pkgdb_access_fn pkgdb_access = nullptr;
  libpkgabi::pkgdb_open_fn pkgdb_open = nullptr;
  libpkgabi::pkgdb_obtain_lock_fn pkgdb_obtain_lock = nullptr;
  libpkgabi::pkgdb_release_lock_fn pkgdb_release_lock = nullptr;
  libpkgabi::pkgdb_close_fn pkgdb_close = nullptr;
  libpkgabi::pkgdb_query_which_fn pkgdb_query_which = nullptr;
  libpkgabi::pkgdb_it_next_fn pkgdb_it_next = nullptr;
  libpkgabi::pkgdb_it_free_fn pkgdb_it_free = nullptr;
  libpkgabi::pkg_free_fn pkg_free = nullptr;
  libpkgabi::pkg_get_element_fn pkg_get_element = nullptr;
};

class OwnerLoader {
 public:
  OwnerLoader() = default;
  OwnerLoader(const OwnerLoader&) = delete;
  OwnerLoader& operator=(const OwnerLoader&) = delete;

  // Absent when the library is loaded (now or before); else why not: the
  // dynamic loader's own text, "libpkg lacks <function>" or "pkg_init failed".
  std::optional<std::string> cb_load(const std::string& path);

  // Opens the local database read-only and takes its read lock. 0 with *db
  // set; else, with *db null: 1 no database, 2 no access, 3 insecure,
  // 4 access not checked, 5 not opened, 6 read lock refused.
  int cb_open(Db** db);

  // The package that records path as one of its files: 1 owned (all three
  // texts taken), 0 not owned, -1 failure. The texts are reset first and may
  // hold copies even after a failure.
  int cb_which(Db* db, const std::string& path, Copied* name, Copied* version, Copied* origin);

  // Releases the read lock and closes the database.
  void cb_close(Db* db);

  // Forgets every function and drops this loader's reference to the library.
  void cb_unload();

 private:
  OwnerTable t_;
};

// What the inventory loader resolves, in the order it resolves them.
struct InventoryTable {
  void* handle = nullptr;
  libpkgabi::pkg_init_fn pkg_init = nullptr;
  libpkgabi::pkg_initialized_fn pkg_initialized = nullptr;
  libpkgabi::pkgdb_access_fn pkgdb_access = nullptr;
  libpkgabi::pkgdb_access2_fn pkgdb_access2 = nullptr;
  libpkgabi::pkgdb_open_fn pkgdb_open = nullptr;
  libpkgabi::pkgdb_open_all_fn pkgdb_open_all = nullptr;
  libpkgabi::pkgdb_obtain_lock_fn pkgdb_obtain_lock = nullptr;
  libpkgabi::pkgdb_release_lock_fn pkgdb_release_lock = nullptr;
  libpkgabi::pkgdb_close_fn pkgdb_close = nullptr;
  libpkgabi::pkgdb_query_fn pkgdb_query = nullptr;
  libpkgabi::pkgdb_repo_query_fn pkgdb_repo_query = nullptr;
  libpkgabi::pkgdb_it_next_fn pkgdb_it_next = nullptr;
  libpkgabi::pkgdb_it_free_fn pkgdb_it_free = nullptr;
  libpkgabi::pkg_free_fn pkg_free = nullptr;
  libpkgabi::pkg_get_element_fn pkg_get_element = nullptr;
  libpkgabi::pkg_kvlist_iterator_fn pkg_kvlist_iterator = nullptr;
  libpkgabi::pkg_kvlist_next_fn pkg_kvlist_next = nullptr;
  libpkgabi::pkg_version_cmp_fn pkg_version_cmp = nullptr;
  libpkgabi::pkg_repos_fn pkg_repos = nullptr;
  libpkgabi::pkg_repo_name_fn pkg_repo_name = nullptr;
  libpkgabi::pkg_repo_enabled_fn pkg_repo_enabled = nullptr;
  libpkgabi::pkg_config_get_fn pkg_config_get = nullptr;
  libpkgabi::pkg_object_string_fn pkg_object_string = nullptr;
};

// Once loaded, the inventory loader keeps the library until the process ends.
class InventoryLoader {
 public:
  InventoryLoader() = default;
  InventoryLoader(const InventoryLoader&) = delete;
  InventoryLoader& operator=(const InventoryLoader&) = delete;

  // As OwnerLoader::cb_load, for this loader's own table.
  std::optional<std::string> pi_load(const std::string& path);

  // Access to the local database: 0 readable, 1 no database, 2 no access,
  // 3 insecure, 4 access not checked.
  int pi_access_local();
  // Access to one repository's catalogue: the library's status as it is.
  int pi_access_repo(const std::string& repo);

  // Opens the local database read-only, with every repository catalogue
  // attached when with_catalogues is set, and takes its read lock. 0 with *db
  // set; else, with *db null: 5 not opened, 6 catalogues not attached,
  // 7 read lock refused. No access check of its own: pi_access_local first.
  int pi_open(Db** db, bool with_catalogues);
  void pi_close(Db* db);

  // Iterators over the installed packages and over one catalogue; null when
  // the library could not make one. Free them with pi_itfree.
  Iterator* pi_local(Db* db);
  Iterator* pi_catalogue(Db* db, const std::string& repo);

  // The next installed package into *rec (filled on the first call, reused
  // after, freed once by the caller with pi_free): 1 a package, 0 the end,
  // -1 failure. Texts are reset first and may hold copies after a failure;
  // origin and repository (the "repository" annotation) may be absent.
  int pi_next(Iterator* it, Package** rec, Copied* name, Copied* version, Copied* origin, Copied* repository);

  // The next catalogue entry, as pi_next, with name and version borrowed
  // from *rec: valid until the next call on it.
  int pi_next_remote(Iterator* it, Package** rec, const char** name, const char** version);

  // Walks the enabled repositories in the library's order from a null
  // cursor: each call gives the next name (borrowed), null at the end.
  const char* pi_repo_next(Repo** cursor);

  // The library's database directory setting (borrowed), or null.
  const char* pi_dbdir();

  // The library's own comparison of two versions: -1, 0 or 1.
  int pi_vcmp(const std::string& a, const std::string& b);

  void pi_free(Package* rec);
  void pi_itfree(Iterator* it);

 private:
  InventoryTable t_;
};

// The process-wide loaders the adapters use.
OwnerLoader& Owner();
InventoryLoader& Inventory();

}  // namespace pkgload
