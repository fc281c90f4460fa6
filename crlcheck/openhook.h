// Where a test steps in between the checker's look at its folder and the
// opening of a list file that look saw as a regular file: the moment an
// adversary would swap the file for a named pipe or a link. One atomic
// function pointer, null in the agent and read once per opening; only the
// testing library (crlcheck/testing, which no product target links) sets
// it.
#pragma once

#include <atomic>
#include <string>

namespace crlcheck {

// Called with the list file's path, on whichever thread reads the folder.
using OpenHook = void (*)(const std::string& path);
extern std::atomic<OpenHook> beforeOpenHook;

}  // namespace crlcheck
