#include "internal/fsutil/watch.h"

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/fsutil/fd.h"
#include "testsupport/tempdir.h"

namespace fsutil {
namespace {

namespace fs = std::filesystem;

struct Case {
  std::string name;
  std::function<void(testsupport::TempDir&)> act;
  bool changed;
};

// A directory d with the file d/f, both watched, and what each act does to
// the watch's answer.
TEST(Watch, SaysWhatChangedAndKeepsSayingIt) {
  if (auto w = Watch::Open(); !w.ok()) GTEST_SKIP() << "no file watch here: " << w.error().Text();
  const std::vector<Case> cases = {
      {"nothing", [](testsupport::TempDir&) {}, false},
      {"the_file_read",
       [](testsupport::TempDir& t) {
         std::ifstream in(t.Sub("d/f"));
         std::string s;
         in >> s;
       },
       false},
      {"the_file_rewritten", [](testsupport::TempDir& t) { t.Write("d/f", "new"); }, true},
      {"the_file_rewritten_through_another_name",
       [](testsupport::TempDir& t) {
         fs::create_hard_link(t.Sub("d/f"), t.Sub("alias"));
         std::ofstream(t.Sub("alias"), std::ios::in | std::ios::out) << "X";
       },
       true},
      {"its_mode_changed",
       [](testsupport::TempDir& t) { fs::permissions(t.Sub("d/f"), fs::perms::owner_read); }, true},
      {"an_entry_added", [](testsupport::TempDir& t) { t.Write("d/g", "g"); }, true},
      {"the_directory_renamed", [](testsupport::TempDir& t) { fs::rename(t.Sub("d"), t.Sub("e")); }, true},
  };
  for (const auto& c : cases) {
    testsupport::TempDir t;
    t.Write("d/f", "old");
    fsutil::Fd dir(::open(t.Sub("d").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir);
    auto w = Watch::Open();
    ASSERT_TRUE(w.ok()) << w.error().Text();
    ASSERT_FALSE((*w)->AddDir(dir.get())) << c.name;
    ASSERT_FALSE((*w)->AddEntry(dir.get(), "f")) << c.name;
    EXPECT_FALSE((*w)->Changed()) << c.name;
    c.act(t);
    EXPECT_EQ((*w)->Changed(), c.changed) << c.name;
    EXPECT_EQ((*w)->Changed(), c.changed) << c.name << ", asked again";
  }
}

TEST(Watch, RefusesAnEntryThatIsNotThere) {
  if (auto w = Watch::Open(); !w.ok()) GTEST_SKIP() << "no file watch here: " << w.error().Text();
  testsupport::TempDir t;
  fsutil::Fd dir(::open(t.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto w = Watch::Open();
  ASSERT_TRUE(w.ok());
  EXPECT_EQ((*w)->AddEntry(dir.get(), "missing").Errno(), ENOENT);
  EXPECT_TRUE(OnLocalFileSystem(dir.get()));
}

}  // namespace
}  // namespace fsutil
