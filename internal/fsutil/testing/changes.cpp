/*
 * Puts the given listener in the change hook, replacing the one before.
 */
#include "internal/fsutil/testing/changes.h"

namespace fsutil::testing {

void ListenForChanges(ChangeHook listener) { changeHook.store(listener, std::memory_order_release); }

}  // namespace fsutil::testing
