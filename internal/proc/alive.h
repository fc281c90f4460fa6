// Whether a process runs: the one check behind every "is its writer gone?"
// question the crash settles ask of a leftover's process id.
#pragma once

#include <cstdint>

namespace proc {

// True when a process with this id runs, another user's included. An id
// the system cannot hold is no process: narrowing it could name process 1
// or another that lives. Nothing is sent to the process.
bool Alive(int64_t pid);

}  // namespace proc
