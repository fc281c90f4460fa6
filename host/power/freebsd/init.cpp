/*
 * Binds InitProcess to the running FreeBSD system: Kill sends a real signal to the given pid and
 * turns a failed call's errno into an error.
 */
#include <cerrno>
#include <csignal>
#include <unistd.h>

#include <sys/types.h>

#include "host/facts/kernel.h"
#include "host/power/power.h"

namespace power {

std::shared_ptr<InitProcess> Default() {
  auto p = std::make_shared<InitProcess>();
  p->Kill = [](int pid, int sig) -> base::Error {
    if (::kill(pid, sig) != 0) return base::Error::FromErrno(errno, "kill");
    return {};
  };
  p->Euid = [] { return static_cast<unsigned>(::geteuid()); };
  p->Jailed = hostfacts::Jailed;
  return p;
}

}  // namespace power
