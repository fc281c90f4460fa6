// The programs from outside this tree that tests and benchmarks run, named
// through one list, scripts/programs.txt: the same list scripts/test checks
// before it builds and scripts/install-deps installs from, so a test that
// needs a new peer cannot be forgotten by either.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "testsupport/platform.h"

namespace testsupport {

// The sentinel a missing program's error wraps (not one the list lacks).
extern const base::Error ErrProgramMissing;

// The list in the source tree.
std::string ProgramList();

// The path of the program whose last path component is name, read from the
// list at listPath: its absolute path when it is there and can run, or for a
// bare name the first match on PATH; failing that, on a system whose
// packages are not Debian's, the same name in the platform's program places
// (FreeBSD's ports install under /usr/local). Fails with a sentence naming
// the package to install when it is missing, and with one asking for the
// line when the list does not name it.
base::Result<std::string> FindProgram(std::string_view name, const std::string& listPath = ProgramList(),
                                      const Platform& platform = ThisPlatform());

// FindProgram for a test or a benchmark: the path. A missing program skips
// the running test (SkipTest) where the platform's packages are not
// Debian's; otherwise, and for a program the list lacks, the sentence fails
// the running test (ADD_FAILURE), is printed, and "" is returned.
std::string Program(std::string_view name);

}  // namespace testsupport
