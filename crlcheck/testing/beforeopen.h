// A step a test takes between the checker's look at its folder and the
// opening of a list file that look saw as a regular file: the moment an
// adversary would swap the file for a named pipe or a link. Laid through
// the checker's hook (crlcheck/openhook.h), which stays empty in the
// agent: only tests link this library.
#pragma once

#include <functional>
#include <string>

namespace crlcheck::testing {

// Runs hook with the file's path before each such opening, on whichever
// thread reads the folder; an empty hook takes the step away. Returns the
// hook set before, to be set again when this one is done.
std::function<void(const std::string& path)> BeforeOpen(std::function<void(const std::string& path)> hook);

}  // namespace crlcheck::testing
