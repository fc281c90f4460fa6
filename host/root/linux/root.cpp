/*
 * Takes the host root of a Linux machine from an environment variable, refusing a value that does
 * not resolve, resolves to / or lacks the marker.
 */
#include "host/root/system.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include <sys/stat.h>

#include "host/root/root.h"
#include "internal/base/text.h"

namespace hostroot {

base::Result<std::string> SystemRoot() {
  const char* env = std::getenv(std::string(kEnv).c_str());
  // A blank value counts as unset.
  if (env == nullptr || base::TrimSpace(env).empty()) {
    return base::Fail("{}: set {} to a directory that holds {} to give this Linux machine a FreeBSD layout",
                        base::Cause(ErrNoHostRoot), kEnv, kMarker);
  }
  char resolved[PATH_MAX];
  // Resolving comes before the comparison with "/", so "/." or a link to / is caught as well.
  if (::realpath(env, resolved) == nullptr) {
    auto cause = base::Error::FromErrno(errno, std::string(kEnv) + " " + base::Quote(env));
    return base::Fail("{}: {}", base::Cause(ErrNoHostRoot), base::Cause(cause));
  }
  std::string root = resolved;
  if (root == "/") {
    return base::Fail("{}: {} must not be /; the machine's own files are not a FreeBSD layout to manage",
                        base::Cause(ErrNoHostRoot), kEnv);
  }
  struct stat st {};
  std::string marker = root + "/" + std::string(kMarker);
  // Only the marker's existence counts; its content is not read.
  if (::stat(marker.c_str(), &st) != 0) {
    return base::Fail("{}: {} {} holds no {} marker", base::Cause(ErrNoHostRoot), kEnv, base::Quote(env),
                        kMarker);
  }
  return root;
}

}  // namespace hostroot
