// acme.order's plan: what it would ask which certificate authority for, and
// everything that stops it, read from the account store, the certificate
// store, the web root and the DNS providers' credential files. Nothing is
// sent over the network here.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "acme/client/accounts.h"
#include "acme/dnsprovider/config.h"
#include "acme/renewal/plan.h"
#include "internal/base/error.h"
#include "pki/cert.h"
#include "pki/certstore/store.h"

namespace acmerenewal {

// The most names one order takes.
inline constexpr size_t kMaxOrderNames = 32;
// The most seconds the DNS propagation waits of one order may add up to: an
// order has 300 seconds, and the CA needs the last minute of them.
inline constexpr int kMaxPropagationSeconds = 240;

// What acme.order's plan reads.
struct orderDeps {
  base::Error available;  // why ACME cannot be used here; absent when it can
  certstore::Store store;
  acmecert::Accounts accounts;
  std::string webroot;
  dnsprovider::Set dns;
  std::string configNote;  // why the acme section was set aside; "" when it was not
};

// The arguments acme.order reads.
struct orderArgs {
  std::string Name{};
  std::string Provider{};  // the account's name
  std::vector<std::string> Names{};
  std::string Challenge{};
  std::string DNSProvider{};
  std::string Purpose{};
};

// What the plan settled for the deed: the account (empty when it could not
// be read), its key, and the names as they will be ordered.
struct orderRecord {
  acmecert::Account account;
  pki::Key key;
  std::vector<std::string> names;
};

// Each name with blanks cut, lower-cased, one final dot dropped, an address
// in its canonical form; later copies dropped. An empty name stays (once),
// for the name check to refuse.
std::vector<std::string> normalNames(const std::vector<std::string>& names);

// The plan of acme.order, its checks in the order a caller fixes them.
std::pair<Plan, orderRecord> planOrder(const orderDeps& d, const orderArgs& a);

// dns-01's propagation waits for names: one wait per name, through the
// provider that would answer it (names without one count nothing). Refused
// when they add up to more than an order may spend waiting.
base::Error propagationCheck(const dnsprovider::Set& dns, const std::vector<std::string>& names,
                             const std::string& wanted);

// Whether the admin site will serve a certificate for names: it does for
// the machine's own names (own, as the wiring gives them).
std::string servedNote(const std::vector<std::string>& names, const std::vector<std::string>& own, bool done);

}  // namespace acmerenewal
