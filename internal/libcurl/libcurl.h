// libcurl, loaded on first use. Linked in, it and the libraries it pulls in
// (GnuTLS, Kerberos, LDAP, SSH, RTMP...) hold about 3.5 MiB of the idle
// agent's resident memory, for fetches that happen rarely; loaded on demand,
// they cost nothing until the first one.
#pragma once

#include <curl/curl.h>

#include "internal/base/error.h"

namespace libcurl {

// The entry points the program uses, resolved by name.
struct Api {
  CURLcode (*global_init)(long flags);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  void (*easy_cleanup)(CURL*);
  void (*easy_reset)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
};

// Loads the library and runs its global initialisation once; later calls
// return the same table, or the same reason it could not be loaded.
base::Result<const Api*> Load();

}  // namespace libcurl
