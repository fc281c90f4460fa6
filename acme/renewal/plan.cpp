/*
 * Checks the name a certificate would be stored under, adding at most one blocker per call: its
 * form first, then the reserved prefix, then whether it is taken.
 */
#include "acme/renewal/plan.h"

#include "pki/certstore/store.h"

namespace acmerenewal {

bool checkStoreName(Plan& p, const std::string& name) {
  if (auto err = certstore::CheckName(name)) {
    p.block("bad-name", "{}", err.Text());
    return false;
  }
  if (name.starts_with(kReservedPrefix)) {
    p.block("reserved-name",
            "names starting {} are the ones this installation's authority keeps for its own services; choose "
            "another",
            kReservedPrefix);
    return false;
  }
  return true;
}

void checkNewStoreName(Plan& p, const certstore::Store& store, const std::string& name) {
  // A refused name is not looked up, so the store is read only for names that passed both checks.
  if (!checkStoreName(p, name)) return;
  auto got = store.Get(name);
  if (got.ok()) {
    p.block("exists", "a certificate named {} is kept already; choose another name", name);
  } else if (got.error().Is(certstore::ErrChanging)) {
    // Not free: its directory is set aside for a moment, or since a crash.
    p.block("exists", "a certificate named {} is kept already ({}); choose another name", name,
            got.error().Text());
  }
}

}  // namespace acmerenewal
