#include "host/root/root.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include <sys/stat.h>

#include "internal/base/text.h"

namespace hostroot {

base::Result<std::string> Root() {
  const char* env = std::getenv(std::string(kEnv).c_str());
  if (env == nullptr || base::TrimSpace(env).empty()) {
    return base::Errorf("{}: set {} to a directory that holds {} to give this Linux machine a FreeBSD layout",
                        base::W(ErrNoHostRoot), kEnv, kMarker);
  }
  char resolved[PATH_MAX];
  if (::realpath(env, resolved) == nullptr) {
    auto cause = base::Error::FromErrno(errno, std::string(kEnv) + " " + base::Quote(env));
    return base::Errorf("{}: {}", base::W(ErrNoHostRoot), base::W(cause));
  }
  std::string root = resolved;
  if (root == "/") {
    return base::Errorf("{}: {} must not be /; the machine's own files are not a FreeBSD layout to manage",
                        base::W(ErrNoHostRoot), kEnv);
  }
  struct stat st {};
  std::string marker = root + "/" + std::string(kMarker);
  if (::stat(marker.c_str(), &st) != 0) {
    return base::Errorf("{}: {} {} holds no {} marker", base::W(ErrNoHostRoot), kEnv, base::Quote(env),
                        kMarker);
  }
  return root;
}

}  // namespace hostroot
