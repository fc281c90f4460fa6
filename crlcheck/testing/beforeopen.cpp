// The step of beforeopen.h, laid into the checker through its hook
// (crlcheck/openhook.h).
#include "crlcheck/testing/beforeopen.h"

#include <mutex>

#include "crlcheck/openhook.h"

namespace crlcheck::testing {

namespace {

std::mutex mu;
std::function<void(const std::string& path)> step;

void run(const std::string& path) {
  std::function<void(const std::string&)> s;
  {
    std::lock_guard lock(mu);
    s = step;
  }
  if (s) s(path);
}

}  // namespace

std::function<void(const std::string& path)> BeforeOpen(std::function<void(const std::string& path)> hook) {
  std::lock_guard lock(mu);
  std::swap(step, hook);
  beforeOpenHook.store(step ? run : nullptr, std::memory_order_release);
  return hook;
}

}  // namespace crlcheck::testing
