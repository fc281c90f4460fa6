#include "internal/proc/alive.h"

#include "internal/fsutil/hidden.h"

namespace proc {

// The check lives with the rule for hidden names, which needs it below
// this package.
bool Alive(int64_t pid) { return fsutil::ProcessRuns(pid); }

}  // namespace proc
