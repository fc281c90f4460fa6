#include "acme/renewal/revoked.h"

#include <fmt/format.h>
#include <openssl/x509.h>

#include "pki/checks.h"

namespace acmerenewal {

Revocations::Revocations(revocation::State record) : record_(std::move(record)) {
  for (const auto& r : record_->Entries) {
    named_.insert(r.Serial);
    named_.insert(r.KeySHA256.empty() ? r.Name : r.KeySHA256);
  }
}

const revocation::Entry* Revocations::By(const certstore::Entry& e) const {
  if (!record_ || record_->Entries.empty()) return nullptr;
  // A text that names something else (a store name that reads as a
  // serial) only sends the entry to the rule below.
  if (!named_.contains(revocation::SerialOf(e.Leaf)) &&
      !named_.contains(pki::KeySHA256(X509_get0_pubkey(e.Leaf.get()))) && !named_.contains(e.Name)) {
    return nullptr;
  }
  // The rule itself is the record's.
  return record_->Revoking(e.Leaf, e.Name, e.Meta.Created);
}

base::Result<Revocations> ReadRevocations(const std::string& dir) {
  if (dir.empty()) return Revocations{};
  // Only the record is read: the served lists are not asked.
  auto record = revocation::Lists{dir, ""}.Load();
  if (!record) return base::Fail("the revocation record: {}", base::Cause(record.error()));
  return Revocations{std::move(*record)};
}

std::string RevokedBecause(const revocation::Entry& by, const certstore::Entry& e) {
  if (by.Serial == revocation::SerialOf(e.Leaf)) {
    return fmt::format("the revocation record holds its serial {} revoked since {}", by.Serial,
                       base::FormatRFC3339(by.RevokedAt));
  }
  return fmt::format("the revocation record holds serial {}, a certificate for its key, revoked since {}",
                     by.Serial, base::FormatRFC3339(by.RevokedAt));
}

}  // namespace acmerenewal
