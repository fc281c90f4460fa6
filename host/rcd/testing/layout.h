// A FreeBSD rc layout in a temporary directory, for the catalogue's tests.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <unistd.h>

#include <sys/stat.h>

#include "host/rcd/rcd.h"
#include "testsupport/tempdir.h"

namespace rcd {

class TestLayout {
 public:
  testsupport::TempDir root;
  std::set<int64_t> live;  // the process ids that count as alive

  Layout layout() const {
    return Layout{{root.Sub("etc/rc.d"), root.Sub("usr/local/etc/rc.d")},
                  root.Sub("etc/defaults/rc.conf"),
                  {root.Sub("etc/rc.conf"), root.Sub("etc/rc.conf.local")},
                  {root.Sub("etc/rc.conf.d"), root.Sub("usr/local/etc/rc.conf.d")}};
  }
  System system() const {
    return System(layout(), root.path(), [this](int64_t pid) { return live.count(pid) != 0; });
  }
  // An executable script at a path under the root.
  void script(const std::string& rel, const std::string& body, unsigned mode = 0755) const {
    root.Write(rel, "#!/bin/sh\n" + body, mode);
  }
  // A script that declares name, rcvar and optionally a pidfile, as base
  // scripts do.
  void service(const std::string& dir, const std::string& name, const std::string& pidfile = "") const {
    std::string body = "name=" + name + "\nrcvar=${name}_enable\ndesc=\"the ${name} service\"\n";
    if (!pidfile.empty()) body += "pidfile=\"" + pidfile + "\"\n";
    script(dir + "/" + name, body + "load_rc_config $name\nrun_rc_command \"$1\"\n");
  }
};

}  // namespace rcd
