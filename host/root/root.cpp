#include "host/root/root.h"

#include <mutex>

#include "host/root/system.h"
#include "internal/base/text.h"

namespace hostroot {

const base::Error ErrNoHostRoot = base::Error::New("this machine has no FreeBSD host root");

namespace {

struct Source {
  std::mutex mu;
  bool system = false;  // set by the agent's main()
  std::string laid;     // set by a test
};

Source& source() {
  static Source s;
  return s;
}

}  // namespace

void UseSystemRoot() {
  std::lock_guard lock(source().mu);
  source().system = true;
}

// Declared in host/root/testing/laid.h, which only tests include.
namespace testing {

std::string Lay(std::string root) {
  std::lock_guard lock(source().mu);
  std::swap(source().laid, root);
  return root;
}

}  // namespace testing

base::Result<std::string> Root() {
  {
    std::lock_guard lock(source().mu);
    if (!source().laid.empty()) return source().laid;
    if (!source().system) {
      return base::Fail("{}: only the agent takes this system's host root, and this process is given none",
                        base::Cause(ErrNoHostRoot));
    }
  }
  return SystemRoot();
}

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
