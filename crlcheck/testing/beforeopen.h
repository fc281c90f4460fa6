// A step a test takes between the checker's look at its folder and the
// opening of a list file that look saw as a regular file: the moment an
// adversary would swap the file for a named pipe or a link. Only tests
// include this (scripts/check-includes keeps every testing/ header out of
// the agent), so nothing of the agent's can set it.
#pragma once

#include <functional>
#include <string>

namespace crlcheck::testing {

// Runs hook with the file's path before each such opening, on whichever
// thread reads the folder; an empty hook takes the step away. Returns the
// hook set before, to be set again when this one is done.
std::function<void(const std::string& path)> BeforeOpen(std::function<void(const std::string& path)> hook);

}  // namespace crlcheck::testing
