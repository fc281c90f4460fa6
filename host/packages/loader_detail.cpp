/*
 * Opens the library with dlopen, fills a caller's table slot by slot through dlsym, and runs
 * pkg_init when the library does not yet report itself initialised. The handle and table stay with
 * the caller: a handle already set makes loading a no-op. The access and text helpers take
 * resolved functions as arguments, so they need a load that succeeded first.
 */
#include "host/packages/loader_detail.h"

#include <cstdlib>
#include <cstring>
#include <dlfcn.h>

namespace pkgload::detail {

static_assert(sizeof(void*) == sizeof(libpkgabi::pkg_init_fn), "function addresses must fit a data pointer");

std::optional<std::string> LoadEntries(const std::string& path, void** handle, const Entry* entries, size_t n,
                                       libpkgabi::pkg_init_fn* init,
                                       libpkgabi::pkg_initialized_fn* initialized) {
  if (*handle != nullptr) return std::nullopt;
  void* h = ::dlopen(path.c_str(), libpkgabi::kLoadNow);
  if (h == nullptr) {
    const char* why = ::dlerror();
    return std::string(why != nullptr ? why : "the library could not be loaded");
  }
  // Zeroes all n slots, reached or not, before dlclose may unmap the code they point into.
  auto clear = [&] {
    for (size_t i = 0; i < n; ++i) std::memset(entries[i].slot, 0, sizeof(void*));
    ::dlclose(h);
  };
  for (size_t i = 0; i < n; ++i) {
    ::dlerror();
    void* sym = ::dlsym(h, entries[i].name);
    if (sym == nullptr) {
      clear();
      return std::string("libpkg lacks ") + entries[i].name;
    }
    // Copied as bytes because slot may point at any of several function pointer types.
    std::memcpy(entries[i].slot, &sym, sizeof(void*));
  }
  // Both pointers lead into slots the loop has just filled, so they must be among the entries.
  // When the other loader has already initialised the library, pkg_init is skipped.
  if (!(*initialized)() && (*init)(nullptr, nullptr) != libpkgabi::kOK) {
    clear();
    return std::string("pkg_init failed");
  }
  *handle = h;
  return std::nullopt;
}

void Close(void* handle) {
  if (handle != nullptr) ::dlclose(handle);
}

int LocalAccess(libpkgabi::pkgdb_access_fn access) {
  switch (access(libpkgabi::kAccessRead, libpkgabi::kDatabaseLocal)) {
    case libpkgabi::kOK:
      return 0;
    case libpkgabi::kNoDatabase:
      return 1;
    case libpkgabi::kNoAccess:
      return 2;
    case libpkgabi::kInsecure:
      return 3;
    default:
      return 4;
  }
}

namespace {

// Frees what the caller owns of an element: a list's container, then the
// record itself. Texts inside belong to the package record.
void freeElement(libpkgabi::Element* el) {
  if (el->type == libpkgabi::kElementKvList || el->type == libpkgabi::kElementStringList)
    std::free(el->kvlist);
  std::free(el);
}

}  // namespace

Copied Attribute(libpkgabi::pkg_get_element_fn get, libpkgabi::Package* rec, int attr) {
  libpkgabi::Element* el = get(rec, attr);
  if (el == nullptr) return std::nullopt;
  Copied out;
  if (el->type == libpkgabi::kElementString && el->string != nullptr) out = std::string(el->string);
  freeElement(el);
  return out;
}

Copied Annotation(libpkgabi::pkg_get_element_fn get, libpkgabi::pkg_kvlist_iterator_fn iterate,
                  libpkgabi::pkg_kvlist_next_fn next, libpkgabi::Package* rec, std::string_view key) {
  libpkgabi::Element* el = get(rec, libpkgabi::kAttrAnnotations);
  if (el == nullptr) return std::nullopt;
  Copied out;
  if (el->type == libpkgabi::kElementKvList && el->kvlist != nullptr && el->kvlist->list != nullptr) {
    libpkgabi::KvListIterator* it = iterate(el->kvlist);
    if (it != nullptr) {
      while (libpkgabi::Kv* kv = next(it)) {
        if (kv->key != nullptr && key == kv->key) {
          if (kv->value != nullptr) out = std::string(kv->value);
          // The first exact match ends the search even when its value is null; a later duplicate
          // key is not looked at.
          break;
        }
      }
      std::free(it);
    }
  }
  freeElement(el);
  return out;
}

}  // namespace pkgload::detail
