// Small shared value types of the identity documents and the audit trail.
#pragma once

#include <cstdint>
#include <string>

namespace types {

// Milliseconds since the Unix epoch.
using EpochMs = int64_t;

// An id made by NewULIDLike.
using ID = std::string;

}  // namespace types
