// A file the agent keeps for itself (a certificate store entry's files, the
// authority's certificates and records, the revocation record and lists),
// read the way a file the configuration names is (named.h): opened without
// waiting, judged on the file opened (a regular file), read within a bound
// of its kind. Its errors read as the system's own, since the agent wrote
// the file and its callers say which file of theirs it is: "open <path>:
// <reason>" (Errno kept, ENOENT for a missing file), "<path> is a named
// pipe, not a regular file" (Is(kUnfitFile)), "read <path>: file is larger
// than <max> bytes" (Is(kFileTooLarge)).
#pragma once

#include <cstddef>
#include <string>

#include "internal/base/error.h"
#include "internal/fsutil/keyfile.h"

namespace fsutil {

// A certificate, a chain or a JSON record of the agent's: far beyond any it
// writes.
inline constexpr size_t kMaxOwnFile = 1 << 20;
// A record or list that grows with each revocation.
inline constexpr size_t kMaxOwnList = 16 << 20;

base::Result<std::string> ReadBounded(const std::string& path, size_t max, Links links = Links::kFollow);

}  // namespace fsutil
