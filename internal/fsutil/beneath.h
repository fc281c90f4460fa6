// Opening a name below a directory handle so that the name cannot lead out of
// that directory: symbolic links are followed only while they stay inside it
// (an absolute target or a ".." that climbs above it is refused), so a link
// planted in a directory the agent reads cannot make it read elsewhere.
#pragma once

#include <string>

#include <sys/types.h>

#include "internal/base/error.h"
#include "internal/fsutil/fd.h"

namespace fsutil {

// The identity of the refusal of a name that leads out of its directory.
// Its text says the path escapes.
extern const base::Error ErrEscapes;

// openat(2) of name relative to dir, confined to dir. O_CLOEXEC is always
// added. Errors read "open <name>: <reason>" and keep their errno; a name
// that leads out reads "open <name>: path escapes from its directory" and
// is Is(ErrEscapes).
base::Result<Fd> OpenBeneath(int dir, const std::string& name, int flags, mode_t mode = 0);

}  // namespace fsutil
