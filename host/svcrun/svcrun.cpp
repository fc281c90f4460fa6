#include "host/svcrun/svcrun.h"

#include <cerrno>

#include <sys/stat.h>

#include "host/rcd/rcd.h"
#include "host/root/root.h"
#include "internal/base/text.h"

namespace svcrun {

const base::Error ErrUnavailable = base::Error::New("services cannot be run here");

Program::Program(ProgramSettings s, base::Error unavailable)
    : s_(std::move(s)), unavailable_(std::move(unavailable)) {}

base::Error Program::Available() const {
  if (unavailable_) return base::Errorf("{}: {}", base::W(ErrUnavailable), base::W(unavailable_));
  if (s_.Path.empty() || s_.Path[0] != '/') {
    return base::Errorf("{}: {} is not an absolute path", base::W(ErrUnavailable), base::Quote(s_.Path));
  }
  struct stat st {};
  if (::stat(s_.Path.c_str(), &st) != 0) {
    auto cause = base::Error::FromErrno(errno, "stat " + s_.Path);
    return base::Errorf("{}: {}", base::W(ErrUnavailable), base::W(cause));
  }
  if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) {
    return base::Errorf("{}: {} is not an executable file", base::W(ErrUnavailable), s_.Path);
  }
  return {};
}

std::shared_ptr<Program> Default() {
  ProgramSettings s;
  s.Path = "/usr/sbin/service";
  s.Dirs = rcd::FreeBSD().ScriptDirs;
  auto placed = hostroot::Path(s.Path);
  if (!placed) return std::make_shared<Program>(s, placed.error());
  s.Path = *placed;
  for (auto& d : s.Dirs) {
    auto dir = hostroot::Path(d);
    if (!dir) return std::make_shared<Program>(s, dir.error());
    d = *dir;
  }
  return std::make_shared<Program>(std::move(s));
}

}  // namespace svcrun
