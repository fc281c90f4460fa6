/*
 * Turns a program's name into a path by way of the program list, and words the failure when it
 * cannot. FindProgram does the search and returns an error; Program turns that error into a skip
 * or a test failure. The sentinel ErrProgramMissing, wrapped only when the list has the program
 * but no runnable file is found, lets Program tell the two kinds of error apart.
 */
#include "testsupport/programs.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include <fmt/format.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

namespace testsupport {

namespace {

// A directory can pass the X_OK check too, hence the regular file test. stat follows links, so a
// link to a program counts.
bool runnable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// A bare name's first runnable match on PATH, as the shell finds it.
std::string onPath(const std::string& name) {
  const char* env = std::getenv("PATH");
  std::string_view rest = env != nullptr ? env : "";
  while (true) {
    // On the last entry colon is npos, so substr takes all that remains and the loop ends after
    // trying it.
    const size_t colon = rest.find(':');
    // Only an absolute entry: an empty or relative one names the current
    // directory, which no test should depend on.
    if (const std::string_view dir = rest.substr(0, colon); dir.starts_with('/')) {
      std::string path(dir);
      path.append("/").append(name);
      if (runnable(path)) return path;
    }
    if (colon == std::string_view::npos) return "";
    rest.remove_prefix(colon + 1);
  }
}

std::string joined(const std::vector<std::string>& dirs) {
  std::string out;
  for (size_t i = 0; i < dirs.size(); ++i) {
    // Three directories a, b and c give "a, b or c": the last separator is " or ", the earlier
    // ones are commas.
    if (i > 0) out += i + 1 == dirs.size() ? " or " : ", ";
    out += dirs[i];
  }
  return out;
}

}  // namespace

const base::Error ErrProgramMissing = base::Error::New("an outside program is missing");

std::string ProgramList() { return std::string(QV_SOURCE_DIR) + "/scripts/programs.txt"; }

base::Result<std::string> FindProgram(std::string_view name, const std::string& listPath,
                                      const Platform& platform) {
  std::ifstream in(listPath);
  if (!in) return base::Fail("cannot read the program list {}", listPath);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string program, package;
    // A blank line fails the extraction, so front() is never called on an empty string.
    if (!(fields >> program) || program.front() == '#') continue;
    fields >> package;
    const size_t slash = program.rfind('/');
    // Compares the last path component: in "/usr/bin/openssl" the last slash is at 8, so the name
    // starts at 9. The first matching line settles the answer, as each way on from here returns.
    if (std::string_view(program).substr(slash == std::string::npos ? 0 : slash + 1) != name) continue;
    std::string path = program.front() == '/' ? (runnable(program) ? program : "") : onPath(program);
    // A path already found stops the loop before the first place is tried, so the listed path or
    // PATH wins over the platform's places.
    for (const auto& dir : platform.programPlaces) {
      if (!path.empty()) break;
      if (runnable(dir + "/" + std::string(name))) path = dir + "/" + std::string(name);
    }
    if (!path.empty()) return path;
    if (!platform.programPlaces.empty()) {
      return base::Error::Wrap(fmt::format("{} is missing, and no {} is in {}: install the {} package that "
                                           "provides it (a test that needs it skips until then)",
                                           program, name, joined(platform.programPlaces), platform.name),
                               {ErrProgramMissing});
    }
    return base::Error::Wrap(
        fmt::format("{} is missing: install the Debian package {} (scripts/install-deps installs every package "
                    "the tests need)",
                    program, package),
        {ErrProgramMissing});
  }
  // Carries no sentinel, so Program fails the test for an unlisted name on every platform.
  return base::Fail("{} is not in {}: add its line (the program and the Debian package that installs it)",
                    name, listPath);
}

std::string Program(std::string_view name) {
  auto found = FindProgram(name);
  if (found.ok()) return *found;
  // Skipping throws for gtest to catch, so it needs a running suite; a benchmark outside one falls
  // through to the printed message and "".
  if (found.error().Is(ErrProgramMissing) && !ThisPlatform().programPlaces.empty() &&
      ::testing::UnitTest::GetInstance()->current_test_suite() != nullptr) {
    SkipTest(found.error().Text());
  }
  std::fprintf(stderr, "%s\n", found.error().Text().c_str());
  ADD_FAILURE() << found.error().Text();
  return "";
}

}  // namespace testsupport
