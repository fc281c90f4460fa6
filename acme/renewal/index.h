// The acme-live index the admin site reads: one symbolic link per DNS name,
// named by the name, pointing at the directory of the store entry that
// serves it. The index is derived from the store and the revocation record
// alone and rewritten after every change of the ACME entries; nothing in
// this program reads it. A rewrite that fails after such a change is its
// "index" warning (base::kIndex).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "acme/renewal/revoked.h"
#include "internal/base/error.h"
#include "pki/certstore/store.h"

namespace acmerenewal {

// DNS name -> the store name of the entry its link must point at.
using Wanted = std::map<std::string, std::string>;

// Whether an entry belongs in the index: an ACME entry, not revoked (by
// its mark or by the record), with its key here. An entry on the
// authority's fallback certificate still does.
bool indexable(const certstore::Entry& e, const Revocations& revoked);

// Whether a name of such an entry gets a link: a DNS name as cert.issue
// takes it, not a wildcard and not an address.
bool linkable(const std::string& name);

// The wanted links of entries given in name order: for a name held by
// several entries, the one created last, and of equals the first.
Wanted indexWanted(const std::vector<certstore::Entry>& entries, const Revocations& revoked);

// Removes the links a sync makes before it renames them into place
// ("." + name + ".new-" + its maker + "-" + a token) whose maker is gone
// (fsutil/hidden.h): what a sync that a crash cut short left. Part of the
// agent's settling at start, and of every sync.
base::Error SettleIndex(const std::string& dir);

// Removes every symbolic link in dir that is not wanted or points
// elsewhere, and what SettleIndex removes (another sync's link at work
// stays); anything that is not a link is left alone. The errors of single
// removals are collected, one per line.
base::Error sweepIndex(const std::string& dir, const Wanted& wanted, const certstore::Store& store);

// Makes the index in liveDir equal to the store's ACME entries, what is
// revoked read from the record in revocationDir ("" for none). An empty
// liveDir means there is no index. A store that cannot be listed, a record
// that cannot be read or an index directory that cannot be made stops it
// before anything changes; after that every name is tried and the errors
// are collected.
base::Error syncACMEIndex(const std::string& liveDir, const certstore::Store& store,
                          const std::string& revocationDir);

}  // namespace acmerenewal
