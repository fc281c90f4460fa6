// Reboot and power-off through init: FreeBSD's init reboots on SIGINT and
// powers off on SIGUSR2, after running /etc/rc.shutdown.
#pragma once

#include <functional>
#include <memory>

#include "internal/base/error.h"

namespace power {

// The sentinel of every "power control is not available" error.
extern const base::Error ErrUnavailable;

class Init {
 public:
  virtual ~Init() = default;
  // Absent when init can be signalled, else why not.
  virtual base::Error Available() const = 0;
};

// Init reached through three operations; a missing one means this build
// cannot signal init at all.
class InitProcess : public Init {
 public:
  std::function<base::Error(int pid, int sig)> Kill;
  std::function<unsigned()> Euid;
  std::function<base::Result<bool>()> Jailed;

  base::Error Available() const override;
};

// The platform's init adapter (see the platform files for what it does on
// each system).
std::shared_ptr<InitProcess> Default();

class Controller {
 public:
  explicit Controller(std::shared_ptr<Init> init) : init_(std::move(init)) {}
  base::Error Available() const { return init_->Available(); }

 private:
  std::shared_ptr<Init> init_;
};

std::shared_ptr<Controller> NewController(std::shared_ptr<Init> init);

}  // namespace power
