#include "host/root/root.h"

#include "internal/base/text.h"

namespace hostroot {

const base::Error ErrNoHostRoot = base::Error::New("this machine has no FreeBSD host root");

base::Result<std::string> Path(std::string_view freebsd_path) {
  auto root = Root();
  if (!root) return root.error();
  // Cleaned as an absolute path first, so that no ".." can climb out of the
  // root before the two are joined.
  std::string inside = base::CleanPath("/" + std::string(freebsd_path));
  if (*root == "/") return inside;
  return inside == "/" ? *root : *root + inside;
}

}  // namespace hostroot
