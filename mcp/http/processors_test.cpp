#include "mcp/http/processors.h"

#include <thread>

#include <gtest/gtest.h>

namespace mcphttp {
namespace {

// The system's answer, not the fallback's: this process may run on at
// least one processor, and on no more than the machine has.
TEST(UsableProcessors, CountsTheAffinityMask) {
  const int n = UsableProcessors();
  EXPECT_GE(n, 1);
  EXPECT_LE(n, static_cast<int>(std::thread::hardware_concurrency()));
}

}  // namespace
}  // namespace mcphttp
