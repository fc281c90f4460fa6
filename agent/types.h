// Small shared value types of the identity documents and the audit trail.
#pragma once

#include <cstdint>
#include <string>

namespace types {

// Milliseconds since the Unix epoch.
using EpochMs = int64_t;

// An id made by NewULIDLike.
using ID = std::string;

// The current time in milliseconds since the epoch.
EpochMs NowEpochMs();

// A new id that sorts by creation time to the millisecond: the epoch
// milliseconds as at least 12 lower-case hex digits, then 8 random bytes as
// 16 lower-case hex digits (28 characters today).
ID NewULIDLike();

}  // namespace types
