#include "host/power/power.h"

namespace power {

const base::Error ErrUnavailable = base::Error::New("power control is not available");

base::Error InitProcess::Available() const {
  if (!Kill || !Euid || !Jailed)
    return base::Errorf("{}: this build has no way to signal init", base::W(ErrUnavailable));
  if (unsigned uid = Euid(); uid != 0) {
    return base::Errorf("{}: the agent runs as uid {}, and only root may signal init",
                        base::W(ErrUnavailable), uid);
  }
  auto jailed = Jailed();
  if (!jailed) {
    return base::Errorf("{}: could not tell whether the agent is in a jail: {}", base::W(ErrUnavailable),
                        jailed.error());
  }
  if (*jailed) {
    return base::Errorf("{}: the agent runs in a jail, which cannot reboot or power off its host",
                        base::W(ErrUnavailable));
  }
  return {};
}

std::shared_ptr<Controller> NewController(std::shared_ptr<Init> init) {
  return std::make_shared<Controller>(std::move(init));
}

}  // namespace power
