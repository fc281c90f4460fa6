/*
 * Answers two kernel questions, the host UUID and whether this is a jail, by running the sysctl
 * program. Both share one helper, which turns a timeout or a non-zero exit into an error.
 */
#include "agent/hooks.h"

#include <chrono>

#include "internal/base/text.h"
#include "host/root/root.h"
#include "internal/proc/run.h"

namespace agent::platform {

namespace {

// "sysctl -n name": the value as printed, or why it could not be read.
base::Result<std::string> sysctl(const char* name) {
  auto bin = hostroot::Path("/sbin/sysctl");
  if (!bin) return bin.error();
  proc::Command cmd;
  cmd.argv = {*bin, "-n", name};
  cmd.timeout = std::chrono::seconds(10);
  cmd.max_output = 4096;
  auto out = proc::Run(cmd);
  if (!out) return out.error();
  if (out->timed_out) return base::Errorf("{} -n {}: timed out", *bin, name);
  if (out->exit_code != 0) {
    return base::Errorf("{} -n {}: exit status {}: {}", *bin, name, out->exit_code, base::TrimSpace(out->output));
  }
  return std::move(out->output);
}

}  // namespace

base::Result<std::string> ReadHostUUID() { return sysctl("kern.hostuuid"); }

// A failed read counts as not jailed. The printed value is trimmed because sysctl ends it with a
// newline.
bool InJail() {
  auto out = sysctl("security.jail.jailed");
  return out && base::TrimSpace(*out) == "1";
}

}  // namespace agent::platform
