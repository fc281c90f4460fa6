// What a test must know of the system it runs on, and what it may not do
// there. The facts come from the platform file; every rule that reads them
// is here, and takes them as an argument, so both systems' answers are
// tested on either.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

struct Platform {
  std::string_view name;  // "FreeBSD", "Linux"
  // The agent manages this machine's own layout, whatever it is told
  // (QUORVANE_HOST_ROOT is how Linux gives it a fake one).
  bool agentOwnsMachine = false;
  // The outside programs the tests run do not come from scripts/install-deps
  // here: a program missing at its Debian path is looked for by its name in
  // these directories, and one found in none skips the test that needs it.
  // Empty where the Debian packages are the system's own (a program missing
  // there fails the test: scripts/check-programs stops CI before that).
  std::vector<std::string> programPlaces;
};

// The system this test runs on.
const Platform& ThisPlatform();

// Ends the running test, skipped, with why, from however deep a helper it
// is called (on the test's own thread); in a test suite's set-up, ends the
// set-up, and each of the suite's tests skips when it calls
// SkipIfSuiteSkipped. gtest is told of the skip first, then unwinds to the
// test's end with its AssertionException, which it takes as a result
// already reported.
[[noreturn]] void SkipTest(const std::string& why);

// In a fixture's SetUp (first thing) where SetUpTestSuite starts the
// suite's peers: skips each test, with the reason, when that set-up skipped.
void SkipIfSuiteSkipped();

// Why a test may not start, as a process of its own, a program that manages
// a FreeBSD layout (the agent; a script that seeds a development root), or
// "" when it may: where the agent owns the machine, such a program would
// work on the machine's own files, not on the test's fake root.
std::string OwnLayoutRefusal(std::string_view program, const Platform& platform = ThisPlatform());
// OwnLayoutRefusal for the running test: skips it (SkipTest) when refused.
void MayStartLayoutProgram(std::string_view program);

}  // namespace testsupport
