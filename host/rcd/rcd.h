// The host's rc.d services, read from the scripts and rc.conf files as text.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace rcd {

// Where rc keeps things.
struct Layout {
  std::vector<std::string> ScriptDirs;  // rc.d script directories, in search order
  std::string Defaults;                 // the defaults file rc reads first
  std::vector<std::string> ConfFiles;   // rc.conf files in reading order; the first takes new settings
  std::vector<std::string> ConfDirs;    // per-service settings directories
};

// FreeBSD's layout, as paths on the machine itself.
Layout FreeBSD();

// The agent's own service (Self), which the control tools always refuse to
// stop, restart or disable, and the ways into the host (Lockout), refused
// unless the caller passes allowLockout.
struct Guard {
  std::vector<std::string> Self;
  std::vector<std::string> Lockout;
};

// The sentinel of every "the catalogue cannot work here" error.
extern const base::Error ErrUnavailable;

// The service catalogue as the tools see it.
class Services {
 public:
  virtual ~Services() = default;
  // Absent when the catalogue can work here, else why not.
  virtual base::Error Available() const = 0;
};

class System : public Services {
 public:
  // A catalogue over layout; `unavailable`, when set, is why no layout could
  // be placed on this machine at all (a Linux machine without a host root).
  explicit System(Layout layout, base::Error unavailable = {});

  base::Error Available() const override;
  const Layout& layout() const { return layout_; }

 private:
  Layout layout_;
  base::Error unavailable_;
  std::function<bool(long pid)> alive_;
};

std::shared_ptr<System> NewSystem(Layout layout);

// The catalogue the agent installs: FreeBSD's layout under the host root.
std::shared_ptr<Services> Default();

}  // namespace rcd
