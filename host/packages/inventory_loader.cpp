/*
 * Wraps the system package library's functions, resolved at run time into the table t_, in small
 * calls that return plain codes, copies or borrowed pointers. pi_load has to succeed first,
 * because the other methods call through that table without testing its slots. A read then goes
 * from pi_open, through an iterator from pi_local or pi_catalogue, to repeated pi_next or
 * pi_next_remote. The iterator and the record are given back with pi_itfree and pi_free, and the
 * database with pi_close.
 */
#include <cstdlib>

#include "host/packages/loader.h"
#include "host/packages/loader_detail.h"

namespace pkgload {

using namespace libpkgabi;

std::optional<std::string> InventoryLoader::pi_load(const std::string& path) {
  // Pairs each exported name with the slot it fills; a method that calls a further library
  // function needs its slot listed here.
  const detail::Entry entries[] = {
      {"pkg_init", &t_.pkg_init},
      {"pkg_initialized", &t_.pkg_initialized},
      {"pkgdb_access", &t_.pkgdb_access},
      {"pkgdb_access2", &t_.pkgdb_access2},
      {"pkgdb_open", &t_.pkgdb_open},
      {"pkgdb_open_all", &t_.pkgdb_open_all},
      {"pkgdb_obtain_lock", &t_.pkgdb_obtain_lock},
      {"pkgdb_release_lock", &t_.pkgdb_release_lock},
      {"pkgdb_close", &t_.pkgdb_close},
      {"pkgdb_query", &t_.pkgdb_query},
      {"pkgdb_repo_query", &t_.pkgdb_repo_query},
      {"pkgdb_it_next", &t_.pkgdb_it_next},
      {"pkgdb_it_free", &t_.pkgdb_it_free},
      {"pkg_free", &t_.pkg_free},
      {"pkg_get_element", &t_.pkg_get_element},
      {"pkg_kvlist_iterator", &t_.pkg_kvlist_iterator},
      {"pkg_kvlist_next", &t_.pkg_kvlist_next},
      {"pkg_version_cmp", &t_.pkg_version_cmp},
      {"pkg_repos", &t_.pkg_repos},
      {"pkg_repo_name", &t_.pkg_repo_name},
      {"pkg_repo_enabled", &t_.pkg_repo_enabled},
      {"pkg_config_get", &t_.pkg_config_get},
      {"pkg_object_string", &t_.pkg_object_string},
  };
  return detail::Load(path, &t_.handle, entries, &t_.pkg_init, &t_.pkg_initialized);
}

int InventoryLoader::pi_access_local() { return detail::LocalAccess(t_.pkgdb_access); }

int InventoryLoader::pi_access_repo(const std::string& repo) {
  // The one-name list lives on this stack frame and borrows the text of repo, so it is good for
  // this call only.
  const char* names[1] = {repo.c_str()};
  NameList list{names, 1, 1};
  return t_.pkgdb_access2(kAccessRead, kDatabaseRepo, &list);
}

// Returns 0 with *db set, or the step that failed with *db null: 5 opening, 6 attaching the
// catalogues, 7 taking the read lock.
int InventoryLoader::pi_open(Db** db, bool with_catalogues) {
  *db = nullptr;
  Db* opened = nullptr;
  if (t_.pkgdb_open(&opened, kOpenLocalReadOnly) != kOK) return 5;
  // On failure the library has closed the database it was attaching to.
  if (with_catalogues && t_.pkgdb_open_all(&opened, kOpenRemote, nullptr) != kOK) return 6;
  if (t_.pkgdb_obtain_lock(opened, kLockRead) != kOK) {
    // Here the database is open but not locked, so it is closed without a release.
    t_.pkgdb_close(opened);
    return 7;
  }
  *db = opened;
  return 0;
}

void InventoryLoader::pi_close(Db* db) {
  // The lock is released through the handle, so this must come before the close.
  t_.pkgdb_release_lock(db, kLockRead);
  t_.pkgdb_close(db);
}

Iterator* InventoryLoader::pi_local(Db* db) { return t_.pkgdb_query(db, nullptr, kMatchAll); }

Iterator* InventoryLoader::pi_catalogue(Db* db, const std::string& repo) {
  return t_.pkgdb_repo_query(db, nullptr, kMatchAll, repo.c_str());
}

// Returns 1 for a record, 0 at the end and -1 on failure. The four texts are cleared first, so an
// end or a failure never leaves the previous package's values behind.
int InventoryLoader::pi_next(Iterator* it, Package** rec, Copied* name, Copied* version, Copied* origin,
                             Copied* repository) {
  name->reset();
  version->reset();
  origin->reset();
  repository->reset();
  int status = t_.pkgdb_it_next(it, rec, kLoadAnnotations);
  if (status == kEnd) return 0;
  if (status != kOK) return -1;
  *name = detail::Attribute(t_.pkg_get_element, *rec, kAttrName);
  *version = detail::Attribute(t_.pkg_get_element, *rec, kAttrVersion);
  *origin = detail::Attribute(t_.pkg_get_element, *rec, kAttrOrigin);
  *repository =
      detail::Annotation(t_.pkg_get_element, t_.pkg_kvlist_iterator, t_.pkg_kvlist_next, *rec, "repository");
  // A record without a name or version counts as a failure; origin and repository may be missing.
  return (*name && *version) ? 1 : -1;
}

namespace {

// A string attribute borrowed from the record; the element record is freed.
const char* borrowed(pkg_get_element_fn get, Package* rec, int attr) {
  Element* el = get(rec, attr);
  if (el == nullptr) return nullptr;
  const char* text = el->type == kElementString ? el->string : nullptr;
  // Both list kinds share one pointer in the union, so freeing kvlist covers either. Only the
  // container is freed; the list inside stays the library's.
  if (el->type == kElementKvList || el->type == kElementStringList) std::free(el->kvlist);
  std::free(el);
  return text;
}

}  // namespace

// Returns the same codes as pi_next, but the texts are not copied: they belong to *rec, so the
// caller must use or copy them before advancing or freeing that record.
int InventoryLoader::pi_next_remote(Iterator* it, Package** rec, const char** name, const char** version) {
  *name = nullptr;
  *version = nullptr;
  int status = t_.pkgdb_it_next(it, rec, kLoadBasic);
  if (status == kEnd) return 0;
  if (status != kOK) return -1;
  *name = borrowed(t_.pkg_get_element, *rec, kAttrName);
  *version = borrowed(t_.pkg_get_element, *rec, kAttrVersion);
  return (*name != nullptr && *version != nullptr) ? 1 : -1;
}

const char* InventoryLoader::pi_repo_next(Repo** cursor) {
  while (t_.pkg_repos(cursor) == kOK) {
    // Disabled repositories are skipped here, so callers never see them as catalogues.
    if (t_.pkg_repo_enabled(*cursor)) return t_.pkg_repo_name(*cursor);
  }
  return nullptr;
}

const char* InventoryLoader::pi_dbdir() {
  const Object* obj = t_.pkg_config_get("PKG_DBDIR");
  if (obj == nullptr) return nullptr;
  return t_.pkg_object_string(obj);
}

int InventoryLoader::pi_vcmp(const std::string& a, const std::string& b) {
  return t_.pkg_version_cmp(a.c_str(), b.c_str());
}

void InventoryLoader::pi_free(Package* rec) { t_.pkg_free(rec); }

void InventoryLoader::pi_itfree(Iterator* it) { t_.pkgdb_it_free(it); }

InventoryLoader& Inventory() {
  static InventoryLoader* loader = new InventoryLoader;  // lives until exit, like the library it holds
  return *loader;
}

}  // namespace pkgload
