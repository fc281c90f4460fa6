// The changes a process makes, heard just before each is made: the crash
// tests count them and end the process at each one in turn. Laid through
// the foundation's change hook (internal/fsutil/hooks.h), which stays
// empty in the agent: only tests link this library.
#pragma once

#include "internal/fsutil/hooks.h"

namespace fsutil::testing {

// Installs the one listener of this process (nullptr: none). Only a process
// started to be crashed installs one, before it does anything else.
void ListenForChanges(ChangeHook listener);

}  // namespace fsutil::testing
