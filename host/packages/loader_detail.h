// What the two loaders do alike: opening the library and resolving a table,
// mapping the local access check, and copying texts out of package records.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "host/packages/libpkg_abi.h"
#include "host/packages/loader.h"

namespace pkgload::detail {

// One function to resolve: its exported name and where its address goes.
struct Entry {
  const char* name;
  void* slot;  // points at a function pointer of the table
};

// Opens the library, resolves every entry in order and initialises the
// library when nobody has yet. On success *handle is set (last). On failure
// nothing is kept: every slot is cleared, the reference is dropped, and the
// reason comes back.
template <size_t N>
std::optional<std::string> Load(const std::string& path, void** handle, const Entry (&entries)[N],
                                libpkgabi::pkg_init_fn* init, libpkgabi::pkg_initialized_fn* initialized);

std::optional<std::string> LoadEntries(const std::string& path, void** handle, const Entry* entries, size_t n,
                                       libpkgabi::pkg_init_fn* init,
                                       libpkgabi::pkg_initialized_fn* initialized);

template <size_t N>
std::optional<std::string> Load(const std::string& path, void** handle, const Entry (&entries)[N],
                                libpkgabi::pkg_init_fn* init, libpkgabi::pkg_initialized_fn* initialized) {
  return LoadEntries(path, handle, entries, N, init, initialized);
}

// Drops a reference taken by Load.
void Close(void* handle);

// pkgdb_access for reading the local database, mapped to 0 readable,
// 1 no database, 2 no access, 3 insecure, 4 anything else.
int LocalAccess(libpkgabi::pkgdb_access_fn access);

// A copy of one text attribute of a package record, absent when it has none.
Copied Attribute(libpkgabi::pkg_get_element_fn get, libpkgabi::Package* rec, int attr);

// A copy of the value of the first annotation whose key is exactly key.
Copied Annotation(libpkgabi::pkg_get_element_fn get, libpkgabi::pkg_kvlist_iterator_fn iterate,
                  libpkgabi::pkg_kvlist_next_fn next, libpkgabi::Package* rec, std::string_view key);

}  // namespace pkgload::detail
