// Three places where a test reaches into the foundation's file work: a
// flush made to fail, as a disk gives way, a restart of this process played
// inside it, and each change heard just before it is made, so that a crash
// test can end the process there. Each is one atomic function pointer, null
// in the agent: it is read once at each flush, at each look at this
// process's own start or at each change, and nothing else happens while it
// is null. Only the testing library (internal/fsutil/testing, which no
// product target links) sets them, so nothing in the agent can make a
// flush fail, move its own start or listen to its changes.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include <string_view>

#include <sys/types.h>

#include "internal/fsutil/changes.h"

namespace fsutil {

// What a flush is of: a directory (FlushDir, FlushDirAt, the writer's) or
// a file the one writer made (write.h), named as its errors name it.
enum class FlushOf { kDirectory, kFile };

// Asked before each such flush: an errno that flush fails with, or 0 for
// the real flush.
using FlushHook = int (*)(FlushOf what, const std::string& shown);
extern std::atomic<FlushHook> flushHook;

// Asked whenever this process reads its own start (hidden.h): how many
// times the process of that id counts as started again since it was
// loaded, 0 for none, and with a count, in *restartedNs the wall-clock time
// of the last such start.
using RestartHook = int (*)(pid_t pid, int64_t* restartedNs);
extern std::atomic<RestartHook> restartHook;

// Told of each change announced (changes.h) just before it is made: what
// it is and the path it changes.
using ChangeHook = void (*)(Change what, std::string_view path);
extern std::atomic<ChangeHook> changeHook;

}  // namespace fsutil
