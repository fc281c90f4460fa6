#include "internal/fsutil/nofollow.h"

#include <cerrno>

namespace fsutil {

// EMLINK cannot come from open(2) on Linux, nor ELOOP for the last name on
// FreeBSD, so either system's word alone is read as its own.
bool RefusedAsLink(int err) { return err == ELOOP || err == EMLINK; }

}  // namespace fsutil
