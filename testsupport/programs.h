// The programs from outside this tree that tests and benchmarks run, named
// through one list, scripts/programs.txt: the same list scripts/test checks
// before it builds and scripts/install-deps installs from, so a test that
// needs a new peer cannot be forgotten by either.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace testsupport {

// The list in the source tree.
std::string ProgramList();

// The path of the program whose last path component is name, read from the
// list at listPath: its absolute path when it is there and can run, or for a
// bare name the first match on PATH. Fails with a sentence naming the
// package to install when it is missing, and with one asking for the line
// when the list does not name it.
base::Result<std::string> FindProgram(std::string_view name, const std::string& listPath = ProgramList());

// FindProgram for a test or a benchmark: the path, or "" after failing the
// running test (ADD_FAILURE) with the sentence, which is also printed.
std::string Program(std::string_view name);

}  // namespace testsupport
