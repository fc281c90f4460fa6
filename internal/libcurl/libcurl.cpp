/*
 * Opens the libcurl shared library at run time, fills a table of function pointers from it and
 * runs curl's global initialisation. Load is the way in: it runs open under a once_flag and keeps
 * the outcome, so a failed load is not tried again.
 */
#include "internal/libcurl/libcurl.h"

#include <dlfcn.h>
#include <mutex>
#include <string>

namespace libcurl {

namespace {

constexpr const char* kLibrary = "libcurl.so.4";

base::Result<const Api*> open() {
  static Api api;
  void* h = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    // dlerror clears its message when read and may return null, so it is read once and tested
    // before use.
    const char* why = ::dlerror();
    return base::Error::New(std::string("cannot load ") + kLibrary + ": " + (why ? why : "unknown error"));
  }
  bool ok = true;
  auto sym = [&](auto& fn, const char* name) {
    void* p = ::dlsym(h, name);
    // A missing symbol only clears ok; the other lookups still run and one check after them
    // reports it.
    if (p == nullptr) ok = false;
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(p);
  };
  sym(api.global_init, "curl_global_init");
  sym(api.easy_init, "curl_easy_init");
  sym(api.easy_setopt, "curl_easy_setopt");
  sym(api.easy_perform, "curl_easy_perform");
  sym(api.easy_getinfo, "curl_easy_getinfo");
  sym(api.easy_cleanup, "curl_easy_cleanup");
  sym(api.easy_strerror, "curl_easy_strerror");
  sym(api.slist_append, "curl_slist_append");
  sym(api.slist_free_all, "curl_slist_free_all");
  if (!ok) return base::Error::New(std::string(kLibrary) + " lacks a function this program needs");
  if (api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    return base::Error::New(std::string(kLibrary) + ": global initialisation failed");
  }
  // The library stays loaded for the life of the process.
  return &api;
}

}  // namespace

base::Result<const Api*> Load() {
  static std::once_flag once;
  static base::Result<const Api*> loaded = base::Error::New("not loaded");
  std::call_once(once, [] { loaded = open(); });
  return loaded;
}

}  // namespace libcurl
