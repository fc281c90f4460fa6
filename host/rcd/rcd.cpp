/*
 * Places the catalogue on this machine and says whether it can work there. Default maps every path
 * of the FreeBSD layout through hostroot::Path; a failure there is stored in the System, and
 * Available reports it before looking at the disk.
 */
#include "host/rcd/rcd.h"

#include <cerrno>
#include <csignal>

#include <sys/stat.h>

#include "host/root/root.h"

namespace rcd {

namespace {

// A process is alive while signal 0 reaches it (EPERM means it exists but
// belongs to someone else).
bool processAlive(long pid) {
  // kill takes zero and negative ids as process groups, so they must not reach it.
  if (pid <= 0) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

std::string joinComma(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

}  // namespace

const base::Error ErrUnavailable = base::Error::New("services are not available");

Layout FreeBSD() {
  return Layout{
      {"/etc/rc.d", "/usr/local/etc/rc.d"},
      "/etc/defaults/rc.conf",
      {"/etc/rc.conf", "/etc/rc.conf.local"},
      {"/etc/rc.conf.d", "/usr/local/etc/rc.conf.d"},
  };
}

System::System(Layout layout, base::Error unavailable)
    : layout_(std::move(layout)), unavailable_(std::move(unavailable)), alive_(processAlive) {}

base::Error System::Available() const {
  // Both errors are wrapped, so a caller can test for ErrUnavailable as well as for the cause.
  if (unavailable_) return base::Errorf("{}: {}", base::W(ErrUnavailable), base::W(unavailable_));
  for (const auto& dir : layout_.ScriptDirs) {
    struct stat st {};
    // One existing script directory is enough; stat follows links, so a link to a directory
    // counts.
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  }
  return base::Errorf("{}: none of {} exists", base::W(ErrUnavailable), joinComma(layout_.ScriptDirs));
}

std::shared_ptr<System> NewSystem(Layout layout) { return std::make_shared<System>(std::move(layout)); }

std::shared_ptr<Services> Default() {
  Layout l = FreeBSD();
  auto place = [](std::string& p) -> base::Error {
    auto placed = hostroot::Path(p);
    if (!placed) return placed.error();
    p = *placed;
    return {};
  };
  base::Error err;
  // The first error sticks and the remaining paths are skipped. By then l may be partly rewritten,
  // so a fresh layout accompanies the error.
  for (auto& p : l.ScriptDirs) err = err ? err : place(p);
  err = err ? err : place(l.Defaults);
  for (auto& p : l.ConfFiles) err = err ? err : place(p);
  for (auto& p : l.ConfDirs) err = err ? err : place(p);
  if (err) return std::make_shared<System>(FreeBSD(), err);
  return NewSystem(std::move(l));
}

}  // namespace rcd
