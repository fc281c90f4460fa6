/*
 * Each constructor lays a host root and keeps the one that Lay hands back, and the destructor lays
 * that one again. Nested objects must therefore end in reverse order of their making, or a stale
 * root is left in place.
 */
#include "testsupport/fakeroot.h"

#include "host/root/testing/laid.h"

namespace testsupport {

FakeRoot::FakeRoot() : env_("QUORVANE_HOST_ROOT", path()) {
  Write(".quorvane-host-root", "");
  before_ = hostroot::testing::Lay(path());
}

FakeRoot::~FakeRoot() { hostroot::testing::Lay(before_); }

NoHostRoot::NoHostRoot() : before_(hostroot::testing::Lay("")) {}

NoHostRoot::~NoHostRoot() { hostroot::testing::Lay(before_); }

std::string FakeRoot::File(std::string_view path, std::string_view content, unsigned mode) const {
  Write(path, content, mode);
  return Sub(path);
}

std::string FakeRoot::Script(std::string_view path, std::string_view body) const {
  return File(path, "#!/bin/sh\n" + std::string(body), 0755);
}

std::string FakeRoot::Dir(std::string_view path) const {
  Mkdir(path);
  return Sub(path);
}

}  // namespace testsupport
