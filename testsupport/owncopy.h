// A crash sweep's worker's own copy of a tree, laid over the tree's path
// where only the worker and its children see it, so that workers running
// the same operation on the same absolute paths cannot meet. Linux gives a
// process mounts of its own (a mount namespace); FreeBSD has no such thing,
// so there the sweep's points run one after another in one process.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace testsupport::detail {

// Copies the tree at own to copy and mounts the copy over own, in mounts
// this process no longer shares with the machine; or says why it cannot
// (no privilege, no namespaces, or a system without them), having changed
// nothing anyone else sees.
base::Error LayOwnCopy(const std::string& own, const std::string& copy);

}  // namespace testsupport::detail
