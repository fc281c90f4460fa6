// The system's own host root, from the platform file: "/" on FreeBSD, and
// on Linux the directory QUORVANE_HOST_ROOT names (with its rules). Root()
// gives it only to the agent (its Linux rules have their own test).
#pragma once

#include <string>

#include "internal/base/error.h"

namespace hostroot {

base::Result<std::string> SystemRoot();

}  // namespace hostroot
