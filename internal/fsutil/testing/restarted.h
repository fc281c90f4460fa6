// The next start played in the process that made the leftovers: the tests
// of what a start settles. Only tests include this (scripts/check-includes
// keeps every testing/ header out of the agent).
#pragma once

namespace fsutil::testing {

// From now on this process counts as a new start of itself: it takes a new
// stamp, and the names it made so far are an earlier process's. (Other
// processes still see its real start, and take its names made from now on
// for an earlier process's.)
void TreatAsRestarted();

}  // namespace fsutil::testing
