// What the ACME server keeps in memory: accounts, orders, authorizations and
// challenges, and the record a signed route's handler works on. Nothing here
// is ever written to disk; a restart forgets it all.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "acme/server/http.h"
#include "acme/server/problem.h"
#include "internal/base/timefmt.h"
#include "internal/ossl/ossl.h"

namespace acmeserver {

struct account {
  std::string id;
  ossl::EVPPKeyPtr key;  // the key it was made with; never changes
  std::string thumb;     // the key's thumbprint, the index that finds it
  std::vector<std::string> contact;
  std::string status;  // "valid" or "deactivated"
};

struct order {
  std::string id;
  std::string account;             // the owning account's id
  std::vector<std::string> names;  // normalised, unique, ascending; wildcards keep "*."
  std::vector<std::string> authzs;
  std::string status;  // "pending", "ready", "processing", "valid" or "invalid"
  base::Time expires;
  std::string certID;  // the issued chain's id once valid
  std::optional<problem> why;
};

struct authz {
  std::string id;
  std::string account;
  std::string name;  // without "*."
  bool ip = false;
  bool wildcard = false;
  std::string status;  // "pending", "valid", "invalid" or "deactivated"
  base::Time expires;
  std::vector<std::string> chals;
};

struct challenge {
  std::string id;
  std::string authz;
  std::string typ;  // "http-01" or "dns-01"
  std::string token;
  std::string status;  // "pending", "processing", "valid" or "invalid"
  base::Time validated;
  std::optional<problem> why;
};

// A verified signed request, and the reply its handler asks for.
struct request {
  const HTTPRequest* http = nullptr;
  std::string payload;     // the JWS payload, decoded
  bool postAsGet = false;  // the payload text was empty
  ossl::EVPPKeyPtr key;    // the signer's public key
  // The signing account for key-id signed requests, else null. Accounts are
  // never removed, so the pointer stays good; its fields are read and
  // changed under the server's lock.
  account* acct = nullptr;

  std::string location;     // sent as Location when set
  std::string up;           // sent as a Link with rel="up" when set
  int status = 0;           // 0 is 200
  std::string raw;          // sent instead of JSON when set
  std::string contentType;  // of raw

  std::string path;  // the request's path, decoded
  std::string id;    // the path's {id} segment, for routes that have one
};

}  // namespace acmeserver
