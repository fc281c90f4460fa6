// The next start played in the process that made the leftovers: the tests
// of what a start settles. Laid through the foundation's restart hook
// (internal/fsutil/hooks.h), which stays empty in the agent: only tests
// link this library.
#pragma once

namespace fsutil::testing {

// From now on this process counts as a new start of itself: it takes a new
// stamp, and the names it made so far are an earlier process's. (Other
// processes still see its real start, and take its names made from now on
// for an earlier process's.)
void TreatAsRestarted();

}  // namespace fsutil::testing
