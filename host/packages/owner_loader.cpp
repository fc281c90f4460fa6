/*
 * Finds the package that owns a path by calling libpkg through a table of function pointers, t_. A
 * successful cb_load comes first, because the database calls go through that table. cb_open then
 * hands out a database with its read lock held, cb_which asks it about one path, and cb_close
 * gives back both lock and database.
 */
#include "host/packages/loader.h"
#include "host/packages/loader_detail.h"

namespace pkgload {

using namespace libpkgabi;

std::optional<std::string> OwnerLoader::cb_load(const std::string& path) {
  const detail::Entry entries[] = {
      {"pkg_init", &t_.pkg_init},
      {"pkg_initialized", &t_.pkg_initialized},
      {"pkgdb_access", &t_.pkgdb_access},
      {"pkgdb_open", &t_.pkgdb_open},
      {"pkgdb_obtain_lock", &t_.pkgdb_obtain_lock},
      {"pkgdb_release_lock", &t_.pkgdb_release_lock},
      {"pkgdb_close", &t_.pkgdb_close},
      {"pkgdb_query_which", &t_.pkgdb_query_which},
      {"pkgdb_it_next", &t_.pkgdb_it_next},
      {"pkgdb_it_free", &t_.pkgdb_it_free},
      {"pkg_free", &t_.pkg_free},
      {"pkg_get_element", &t_.pkg_get_element},
  };
  return detail::Load(path, &t_.handle, entries, &t_.pkg_init, &t_.pkg_initialized);
}

// Gives 0 with *db set, or a nonzero code with *db null: LocalAccess's code, 5 for a failed open,
// 6 for a refused lock.
int OwnerLoader::cb_open(Db** db) {
  *db = nullptr;
  int access = detail::LocalAccess(t_.pkgdb_access);
  if (access != 0) return access;
  Db* opened = nullptr;
  if (t_.pkgdb_open(&opened, kOpenLocalReadOnly) != kOK) return 5;
  if (t_.pkgdb_obtain_lock(opened, kLockRead) != kOK) {
    // cb_close would not fit here, as it also releases a lock.
    t_.pkgdb_close(opened);
    return 6;
  }
  *db = opened;
  return 0;
}

// Gives 1 for owned, 0 for unowned, -1 for no answer. An owner without an origin still gives 1;
// one without a version gives -1.
int OwnerLoader::cb_which(Db* db, const std::string& path, Copied* name, Copied* version, Copied* origin) {
  name->reset();
  version->reset();
  origin->reset();
  Iterator* it = t_.pkgdb_query_which(db, path.c_str(), false);
  if (it == nullptr) return -1;
  Package* rec = nullptr;
  int result = -1;
  int status = t_.pkgdb_it_next(it, &rec, kLoadBasic);
  if (status == kEnd) {
    result = 0;
  } else if (status == kOK) {
    *name = detail::Attribute(t_.pkg_get_element, rec, kAttrName);
    *version = detail::Attribute(t_.pkg_get_element, rec, kAttrVersion);
    *origin = detail::Attribute(t_.pkg_get_element, rec, kAttrOrigin);
    result = (*name && *version) ? 1 : -1;
  }
  if (rec != nullptr) t_.pkg_free(rec);
  t_.pkgdb_it_free(it);
  return result;
}

void OwnerLoader::cb_close(Db* db) {
  t_.pkgdb_release_lock(db, kLockRead);
  t_.pkgdb_close(db);
}

void OwnerLoader::cb_unload() {
  void* h = t_.handle;
  t_ = OwnerTable{};
  detail::Close(h);
}

OwnerLoader& Owner() {
  static OwnerLoader* loader = new OwnerLoader;  // lives until exit, like the library it holds
  return *loader;
}

}  // namespace pkgload
