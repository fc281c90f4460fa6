#include <sys/sysctl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>

#include "host/power/power.h"

namespace power {

std::shared_ptr<InitProcess> Default() {
  auto p = std::make_shared<InitProcess>();
  p->Kill = [](int pid, int sig) -> base::Error {
    if (::kill(pid, sig) != 0) return base::Error::FromErrno(errno, "kill");
    return {};
  };
  p->Euid = [] { return static_cast<unsigned>(::geteuid()); };
  p->Jailed = []() -> base::Result<bool> {
    uint32_t v = 0;
    size_t len = sizeof v;
    if (::sysctlbyname("security.jail.jailed", &v, &len, nullptr, 0) != 0) {
      return base::Error::FromErrno(errno, "sysctl security.jail.jailed");
    }
    return v != 0;
  };
  return p;
}

}  // namespace power
