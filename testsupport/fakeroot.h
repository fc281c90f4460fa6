// A fake FreeBSD host root for tests: a temporary directory holding the
// marker file, laid as this process's host root for the life of the object
// (on every system: in a test, hostroot::Root() is the root laid here or
// none, never the machine's own), and small helpers that lay out files and
// scripts at their FreeBSD paths under it ("/etc/rc.conf" lands in
// <root>/etc/rc.conf). It is also named by QUORVANE_HOST_ROOT, which is how
// an agent started on Linux is told its root (agenttest::Agent).
#pragma once

#include <string>
#include <string_view>

#include "testsupport/tempdir.h"

namespace testsupport {

class FakeRoot : public TempDir {
 public:
  FakeRoot();
  ~FakeRoot();
  FakeRoot(const FakeRoot&) = delete;
  FakeRoot& operator=(const FakeRoot&) = delete;

  // A file at its FreeBSD path; the path on this machine.
  std::string File(std::string_view path, std::string_view content, unsigned mode = 0644) const;
  // An executable shell script: "#!/bin/sh", a line feed and body.
  std::string Script(std::string_view path, std::string_view body) const;
  // A directory and its parents.
  std::string Dir(std::string_view path) const;

 private:
  ScopedEnv env_;
  std::string before_;  // the root laid before this one
};

// Takes away the root a FakeRoot laid, for the life of the object: the test
// process then has no host root, as a Linux machine without
// QUORVANE_HOST_ROOT (unsetting that has no effect in a test).
class NoHostRoot {
 public:
  NoHostRoot();
  ~NoHostRoot();
  NoHostRoot(const NoHostRoot&) = delete;
  NoHostRoot& operator=(const NoHostRoot&) = delete;

 private:
  std::string before_;
};

}  // namespace testsupport
