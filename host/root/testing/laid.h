// The host root of a test process, laid by testsupport::FakeRoot through
// host_root's hook (host/root/root.h), which stays empty in the agent: only
// tests link this library.
#pragma once

#include <string>

namespace hostroot::testing {

// Makes root (an absolute path without a trailing slash; "" for none) the
// host root of this process; returns the one laid before, to be laid again
// when this one is taken away.
std::string Lay(std::string root);

}  // namespace hostroot::testing
