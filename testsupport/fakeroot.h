// A fake FreeBSD host root for tests: a temporary directory holding the
// marker file, named by QUORVANE_HOST_ROOT for the life of the object, and
// small helpers that lay out files and scripts at their FreeBSD paths under
// it ("/etc/rc.conf" lands in <root>/etc/rc.conf).
#pragma once

#include <string>
#include <string_view>

#include "testsupport/tempdir.h"

namespace testsupport {

class FakeRoot : public TempDir {
 public:
  FakeRoot();

  // A file at its FreeBSD path; the path on this machine.
  std::string File(std::string_view path, std::string_view content, unsigned mode = 0644) const;
  // An executable shell script: "#!/bin/sh", a line feed and body.
  std::string Script(std::string_view path, std::string_view body) const;
  // A directory and its parents.
  std::string Dir(std::string_view path) const;

 private:
  ScopedEnv env_;
};

}  // namespace testsupport
