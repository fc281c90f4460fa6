// The Linux stand-in for init. This machine's process 1 is not FreeBSD's init
// and must never be signalled: "signalling init" appends the signal's name
// and number to <host root>/var/run/quorvane-init-signals, so tests can see
// what would have been sent. Without a host root there is nowhere to record
// it and the adapter has no way to signal init. The jail test is the host
// facts adapter's, which truly answers no: Linux has no jails.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "host/facts/kernel.h"
#include "host/power/power.h"
#include "host/root/root.h"
#include "internal/fsutil/files.h"

namespace power {

std::shared_ptr<InitProcess> Default() {
  auto p = std::make_shared<InitProcess>();
  p->Euid = [] { return static_cast<unsigned>(::geteuid()); };
  p->Jailed = hostfacts::Jailed;
  auto record = hostroot::Path("/var/run/quorvane-init-signals");
  if (!record) return p;
  p->Kill = [path = *record](int pid, int sig) -> base::Error {
    if (auto err = fsutil::MkdirAll(fsutil::Dir(path), 0755)) return err;
    auto fd = fsutil::Open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (!fd) return fd.error();
    std::string line =
        fmt::format("pid={} signal={} ({})\n", pid, sig, sigabbrev_np(sig) ? sigabbrev_np(sig) : "?");
    if (::write(fd->get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      return base::Error::FromErrno(errno, "write " + path);
    }
    return {};
  };
  return p;
}

}  // namespace power
