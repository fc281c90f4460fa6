// The root of laid.h, laid into host_root through its hook (root.h).
#include "host/root/testing/laid.h"

#include <mutex>

#include "host/root/root.h"

namespace hostroot::testing {

namespace {

std::mutex mu;
std::string laid;

std::string current() {
  std::lock_guard lock(mu);
  return laid;
}

}  // namespace

std::string Lay(std::string root) {
  std::lock_guard lock(mu);
  laidRootHook.store(current, std::memory_order_release);
  std::swap(laid, root);
  return root;
}

}  // namespace hostroot::testing
