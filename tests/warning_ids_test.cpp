// The one table of the warnings a change gives (internal/base/warnings.h)
// as a client author meets it: every row well formed, and the README's
// table the same rows, in the same order, word for word. That an id
// outside the table does not build is warning_ids_compile.cmake's.
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/warnings.h"
#include "internal/fsutil/files.h"

namespace {

const std::string kReadme = std::string(QV_SOURCE_DIR) + "/README.md";

// A short kebab-case id: lower-case letters and digits in words joined by
// single hyphens.
bool kebab(std::string_view id) {
  if (id.empty() || id.front() == '-' || id.back() == '-') return false;
  for (size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (c == '-' && id[i - 1] != '-');
    if (!ok) return false;
  }
  return true;
}

// One of the program's sentences: lower case first, no full stop at the end,
// one line.
bool sentence(std::string_view s) {
  return !s.empty() && !(s.front() >= 'A' && s.front() <= 'Z') && s.back() != '.' &&
         s.find('\n') == std::string_view::npos && s.find('|') == std::string_view::npos;
}

TEST(WarningIDs, EveryRowIsAnIdWithWhatItMeansAndWhatFinishesIt) {
  std::set<std::string_view> seen;
  for (const base::WarningKind& k : base::kWarningTable) {
    SCOPED_TRACE(std::string(k.ID));
    EXPECT_TRUE(kebab(k.ID));
    EXPECT_TRUE(seen.insert(k.ID).second) << "twice in the table";
    EXPECT_TRUE(sentence(k.Meaning)) << k.Meaning;
    EXPECT_TRUE(sentence(k.Finish)) << k.Finish;
  }
  // The names the sites use are rows of the table.
  EXPECT_EQ(&base::kUnflushed.Kind(), &base::kWarningTable[0]);
  EXPECT_EQ(base::kLeftOut.Name(), "left-out");
  EXPECT_TRUE(base::kPutBack == base::WarningID("put-back"));
  EXPECT_FALSE(base::kPutBack == base::kLeftOut);
}

TEST(WarningIDs, TheReadmeListsTheTableAsItIs) {
  auto readme = fsutil::ReadFile(kReadme);
  ASSERT_TRUE(readme.ok()) << readme.error().Text();
  const std::string header = "| Id | What happened | What finishes it |\n|---|---|---|\n";
  const size_t at = readme->find(header);
  ASSERT_NE(at, std::string::npos) << "README.md has no table of warnings";
  EXPECT_EQ(readme->find(header, at + 1), std::string::npos) << "README.md lists the warnings twice";
  std::vector<std::string> listed;
  for (size_t pos = at + header.size(); pos < readme->size() && (*readme)[pos] == '|';) {
    const size_t end = readme->find('\n', pos);
    listed.push_back(readme->substr(pos, end - pos));
    pos = end + 1;
  }
  std::vector<std::string> want;
  for (const base::WarningKind& k : base::kWarningTable) {
    want.push_back("| `" + std::string(k.ID) + "` | " + std::string(k.Meaning) + " | " +
                   std::string(k.Finish) + " |");
  }
  EXPECT_EQ(listed, want);
}

}  // namespace
