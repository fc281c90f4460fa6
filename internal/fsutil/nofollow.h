// Which error of open(2) with O_NOFOLLOW says the last name is a symbolic
// link. POSIX and Linux say ELOOP; FreeBSD says EMLINK, keeping ELOOP for
// too many links followed on the way (its open(2), ERRORS and STANDARDS).
// Every refusal of a link by O_NOFOLLOW asks here, so that it reads the
// same on both systems.
#pragma once

namespace fsutil {

// Whether err, from an open(2) or openat(2) given O_NOFOLLOW, means the
// last name of the path is a symbolic link.
bool RefusedAsLink(int err);

}  // namespace fsutil
