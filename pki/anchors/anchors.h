// The machine trust store's anchors as the certificate tools answer them:
// each certificate described the way every other reply describes one, with
// the entry's file name and origin. The trust store's two "already" refusals
// are reachable here under the same names, as the very same error values.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "host/truststore/store.h"
#include "internal/base/error.h"
#include "internal/base/timefmt.h"
#include "internal/jsonio/describe.h"
#include "pki/summary.h"

namespace anchors {

// References, not copies: a copy made while the program starts could be
// taken before the trust store's own values exist, and would then be empty.
inline const base::Error& ErrAlreadyTrusted = truststore::ErrAlreadyTrusted;
inline const base::Error& ErrAlreadyDistrusted = truststore::ErrAlreadyDistrusted;

struct Anchor {
  pki::Summary Certificate;
  std::string File;    // the entry's name in its hashed directory
  std::string Source;  // "base", "package", "quorvane" or "unknown"
  std::string Name;    // with "quorvane": the name it was added under, or its untrust id

  static constexpr auto json_fields() {
    using A = Anchor;
    using jsonio::F;
    return std::tuple{F("certificate", &A::Certificate), F("file", &A::File), F("source", &A::Source),
                      F("name", &A::Name)};
  }
};

struct Listing {
  std::vector<Anchor> Trusted;
  std::vector<Anchor> Untrusted;
};

// One anchor per input anchor, in order, described at now.
std::vector<Anchor> Describe(const std::vector<truststore::Anchor>& in, base::Time now);

// The trust store's listing, described at now; its error is passed through.
// Served from the store's reading: the descriptions are made once per
// reading and only the days left are worked out again at now.
base::Result<Listing> List(const truststore::Store& store, base::Time now);
// The same from a reading the caller already holds.
base::Result<Listing> Of(const std::shared_ptr<const truststore::Reading>& reading, base::Time now);

// How many times List has described a whole reading in this process.
uint64_t Descriptions();

}  // namespace anchors
