/*
 * Ends tests as skipped and decides when a program that manages a machine's layout may not be
 * started. The skips all go through SkipTest, which records the result and then throws, so callers
 * need no return after it.
 */
#include "testsupport/platform.h"

#include <gtest/gtest.h>

namespace testsupport {

void SkipTest(const std::string& why) {
  // GTEST_SKIP returns from the function it stands in. Inside the lambda that return ends only the
  // lambda, so the throw below still runs.
  [&] { GTEST_SKIP() << why; }();
  throw ::testing::AssertionException(
      ::testing::TestPartResult(::testing::TestPartResult::kSkip, __FILE__, __LINE__, why.c_str()));
}

void SkipIfSuiteSkipped() {
  const ::testing::TestSuite* suite = ::testing::UnitTest::GetInstance()->current_test_suite();
  if (suite == nullptr) return;
  // The suite's own result, apart from its tests' results, holds what its set-up recorded.
  const ::testing::TestResult& setUp = suite->ad_hoc_test_result();
  for (int i = 0; i < setUp.total_part_count(); ++i) {
    if (setUp.GetTestPartResult(i).skipped()) {
      SkipTest(std::string("the suite's set-up skipped: ") + setUp.GetTestPartResult(i).message());
    }
  }
}

std::string OwnLayoutRefusal(std::string_view program, const Platform& platform) {
  if (!platform.agentOwnsMachine) return "";
  return std::string(program) + " is not started by a test on " + std::string(platform.name) +
         ": there the agent manages the machine's own layout whatever root it is given, so neither it nor a "
         "fake root laid out for it is tested there";
}

void MayStartLayoutProgram(std::string_view program) {
  if (std::string why = OwnLayoutRefusal(program); !why.empty()) SkipTest(why);
}

}  // namespace testsupport
