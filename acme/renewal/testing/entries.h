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
};

// Keeps the entry in s; the test fails when it cannot.
certstore::Entry addEntry(const certstore::Store& s, const EntrySpec& spec);

// The meta an ACME order keeps for spec.
certstore::Meta acmeMeta(const EntrySpec& spec);

}  // namespace acmerenewal::testing
