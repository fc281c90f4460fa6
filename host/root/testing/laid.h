// The host root of a test process, laid by testsupport::FakeRoot. Only
// tests include this (scripts/check-includes keeps every testing/ header
// out of the agent), so no configuration, environment or path of the agent
// can lay a root.
#pragma once

#include <string>

namespace hostroot::testing {

// Makes root (an absolute path without a trailing slash; "" for none) the
// host root of this process; returns the one laid before, to be laid again
// when this one is taken away.
std::string Lay(std::string root);

}  // namespace hostroot::testing
