#include "host/root/root.h"

#include <atomic>

#include "host/root/system.h"
#include "internal/base/text.h"

namespace hostroot {

const base::Error ErrNoHostRoot = base::Error::New("this machine has no FreeBSD host root");

std::atomic<LaidHook> laidRootHook{nullptr};

namespace {

// Set by the agent's main().
std::atomic<bool> systemRoot{false};

}  // namespace

void UseSystemRoot() { systemRoot.store(true, std::memory_order_release); }

base::Result<std::string> Root() {
  if (const LaidHook laid = laidRootHook.load(std::memory_order_acquire)) {
    std::string root = laid();
    if (!root.empty()) return root;
  }
  if (!systemRoot.load(std::memory_order_acquire)) {
    return base::Fail("{}: only the agent takes this system's host root, and this process is given none",
                      base::Cause(ErrNoHostRoot));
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
