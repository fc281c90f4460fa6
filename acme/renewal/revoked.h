// Which ACME entries are revoked. The revocation record (state.json) says
// so, not the entry's mark: the record is written first, and a crash or a
// failed flush can leave the mark unmade. An entry holding the installation
// authority's fallback certificate that cert.revoke revoked, or any
// certificate for a key once revoked, counts as revoked whatever its mark
// says: no renewal asks the provider or the authority to certify its key
// again, and the acme-live index gives it no link.
#pragma once

#include <optional>
#include <string>
#include <unordered_set>

#include "internal/base/error.h"
#include "pki/certstore/store.h"
#include "pki/revocation/lists.h"

namespace acmerenewal {

// What is revoked, read once by a plan, a run or an index sync.
class Revocations {
 public:
  // The marks alone: an agent with no record directory keeps no record.
  Revocations() = default;
  explicit Revocations(revocation::State record);

  // The record's entry that revokes e's certificate (its serial, or its
  // key: revocation::State::Revoking), or null.
  const revocation::Entry* By(const certstore::Entry& e) const;
  // Whether e is revoked: the record says so, or its mark does (a mark
  // alone counts too, as a revocation is never undone).
  bool Revokes(const certstore::Entry& e) const { return !e.Meta.Revoked.IsZero() || By(e) != nullptr; }

 private:
  std::optional<revocation::State> record_;
  // What the record's entries name (serials, key digests, and the store
  // names of entries kept without a key): an entry none of them names is
  // revoked by none, so a thousand entries are asked of a record of
  // thousands of revocations without a pass over it each.
  std::unordered_set<std::string> named_;
};

// The record in dir; "" gives the marks alone. A record that cannot be
// read is the error "the revocation record: ...": no entry could then be
// known not to be revoked, so its callers renew nothing and leave the
// index as it is.
base::Result<Revocations> ReadRevocations(const std::string& dir);

// What the record holds of e, by the entry by that revokes it: its own
// serial, or another certificate for its key.
std::string RevokedBecause(const revocation::Entry& by, const certstore::Entry& e);

}  // namespace acmerenewal
