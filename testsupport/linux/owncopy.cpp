/*
 * Gives the calling process a private mount namespace and binds a fresh copy over the original
 * path there, so later writes to that path land in the copy.
 */
#include "testsupport/owncopy.h"

#include <cerrno>
#include <filesystem>
#include <sched.h>

#include <sys/mount.h>

namespace testsupport::detail {

base::Error LayOwnCopy(const std::string& own, const std::string& copy) {
  // Private propagation must come before the bind, or a shared mount could carry it back to the
  // parent namespace.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return base::Error::FromErrno(errno, "private mounts");
  std::error_code ec;
  std::filesystem::copy(
      own, copy, std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks, ec);
  if (ec) return base::Error::New("copy " + own + ": " + ec.message());
  if (::mount(copy.c_str(), own.c_str(), nullptr, MS_BIND, nullptr) != 0)
    return base::Error::FromErrno(errno, "mount " + copy + " over " + own);
  return {};
}

}  // namespace testsupport::detail
