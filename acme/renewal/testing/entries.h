// Store entries for the ACME tests: a fresh P-256 key and a certificate of a
// chosen lifetime (from an hour before now), kept with the meta an ACME
// order writes.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "internal/base/timefmt.h"
#include "pki/certstore/store.h"
#include "pki/judge.h"
#include "pki/revocation/lists.h"

namespace acmerenewal::testing {

struct EntrySpec {
  std::string name{};
  std::vector<std::string> names{};
  base::Time created{};
  std::string source = "acme";
  bool acmeBlock = true;
  bool revoked = false;
  bool keyGone = false;
  std::chrono::seconds lifetime = std::chrono::hours(24 * 90);
  std::string account = "pebble";
  // Holding the installation authority's certificate since then (zero:
  // not): due at every run.
  base::Time fallbackSince{};
};

// Keeps the entry in s; the test fails when it cannot.
certstore::Entry addEntry(const certstore::Store& s, const EntrySpec& spec);

// The meta an ACME order keeps for spec.
certstore::Meta acmeMeta(const EntrySpec& spec);

// How the revocation record holds an entry's certificate revoked.
enum class RevokedBy {
  kSerial,  // its own serial, as cert.revoke of the serial writes it
  kKey,     // another certificate's serial, for the same key
};

// The record's entry revoking e's certificate for keyCompromise.
revocation::Entry revocationOf(const certstore::Entry& e, RevokedBy by);

// Records it in the record in dir, leaving the entry's mark unmade (a
// crash or a failed flush after the record); the test fails when it
// cannot.
void recordRevoked(const std::string& dir, const certstore::Entry& e, RevokedBy by);

}  // namespace acmerenewal::testing
