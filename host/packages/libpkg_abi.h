// The few parts of the system package library (libpkg) that the loaders use,
// written out by hand: opaque records passed by pointer, the two records the
// loaders read field by field, the functions' shapes, and the numbers they
// pass. The agent never links the library; it resolves these names at run
// time, so a host without pkg, or with a different one, still runs the agent.
#pragma once

#include <cstddef>
#include <cstdint>

namespace libpkgabi {

// Records the library keeps to itself; only pointers to them travel.
struct Db;
struct Iterator;
struct Package;
struct Repo;
struct Object;
struct KvListIterator;

// A key-value list handed out by Element: a container the caller frees, and
// the library's own list inside it.
struct KvList {
  void* list;
};

// One entry of a key-value list; both texts belong to the library.
struct Kv {
  char* key;
  char* value;
};

// What pkg_get_element hands out: a value, then its kind. The caller frees
// the record (and a list's container) with free; a string belongs to the
// package record.
struct Element {
  union {
    const char* string;
    int64_t integer;
    bool boolean;
    KvList* kvlist;
    KvList* stringlist;  // same shape: a container around the library's list
  };
  int type;
};

// A counted list of names, as the library takes repository names.
struct NameList {
  const char** d;
  size_t len;
  size_t cap;
};

// Element kinds.
inline constexpr int kElementKvList = 1;
inline constexpr int kElementStringList = 2;
inline constexpr int kElementString = 3;

// Status codes.
inline constexpr int kOK = 0;
inline constexpr int kEnd = 1;
inline constexpr int kNoDatabase = 8;
inline constexpr int kNoAccess = 12;
inline constexpr int kInsecure = 13;

inline constexpr int kLoadNow = 2;  // every symbol bound when the library is opened

// Access checks: mode, and which database.
inline constexpr unsigned kAccessRead = 1;
inline constexpr unsigned kDatabaseLocal = 1;
inline constexpr unsigned kDatabaseRepo = 2;

// Database types and lock.
inline constexpr int kOpenLocalReadOnly = 3;
inline constexpr int kOpenRemote = 1;
inline constexpr int kLockRead = 0;

inline constexpr int kMatchAll = 0;

// Iterator loads.
inline constexpr unsigned kLoadBasic = 0;
inline constexpr unsigned kLoadAnnotations = 0x1000;

// Package attributes.
inline constexpr int kAttrOrigin = 1;
inline constexpr int kAttrName = 2;
inline constexpr int kAttrVersion = 3;
inline constexpr int kAttrAnnotations = 28;

// The functions, by the names the library exports them under.
extern "C" {
using pkg_init_fn = int (*)(const char* path, const char* reposdir);
using pkg_initialized_fn = bool (*)();
using pkgdb_access_fn = int (*)(unsigned mode, unsigned database);
using pkgdb_access2_fn = int (*)(unsigned mode, unsigned database, NameList* names);
using pkgdb_open_fn = int (*)(Db** db, int type);
using pkgdb_open_all_fn = int (*)(Db** db, int type, const char* reponame);
using pkgdb_obtain_lock_fn = int (*)(Db* db, int type);
using pkgdb_release_lock_fn = int (*)(Db* db, int type);
using pkgdb_close_fn = void (*)(Db* db);
using pkgdb_query_fn = Iterator* (*)(Db* db, const char* pattern, int match);
using pkgdb_query_which_fn = Iterator* (*)(Db* db, const char* path, bool glob);
using pkgdb_repo_query_fn = Iterator* (*)(Db* db, const char* pattern, int match, const char* repo);
using pkgdb_it_next_fn = int (*)(Iterator* it, Package** pkg, unsigned flags);
using pkgdb_it_free_fn = void (*)(Iterator* it);
using pkg_free_fn = void (*)(Package* pkg);
using pkg_get_element_fn = Element* (*)(Package* pkg, int attr);
using pkg_kvlist_iterator_fn = KvListIterator* (*)(KvList* list);
using pkg_kvlist_next_fn = Kv* (*)(KvListIterator* it);
using pkg_version_cmp_fn = int (*)(const char* a, const char* b);
using pkg_repos_fn = int (*)(Repo** cursor);
using pkg_repo_name_fn = const char* (*)(Repo* repo);
using pkg_repo_enabled_fn = bool (*)(Repo* repo);
using pkg_config_get_fn = const Object* (*)(const char* key);
using pkg_object_string_fn = const char* (*)(const Object* obj);
}

}  // namespace libpkgabi
