#include "internal/fsutil/keyfile.h"

#include <cerrno>
#include <functional>
#include <string>
#include <unistd.h>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "internal/fsutil/files.h"
#include "testsupport/tempdir.h"

namespace fsutil {
namespace {

using Fault = KeyFile::Fault;

constexpr size_t kMax = 64;

struct Case {
  std::string name;
  std::function<void(const testsupport::TempDir& d)> make;  // makes d/key
  Fault fault;
  std::string text{};  // with kNone, what is read; else the error's text, if any, PATH for the path
  mode_t perm = 0;     // the permission bits reported, when examined
};

void file(const testsupport::TempDir& d, const std::string& text, mode_t mode) {
  d.Write("key", text, mode);
  ::chmod(d.Sub("key").c_str(), mode);  // the umask may have taken bits away
}

class ReadKeyFileTest : public testing::TestWithParam<Case> {};

TEST_P(ReadKeyFileTest, JudgesTheOpenFile) {
  const Case& c = GetParam();
  testsupport::TempDir d;
  c.make(d);
  const std::string path = d.Sub("key");
  KeyFile k = ReadKeyFile(path, kMax);
  EXPECT_EQ(k.fault, c.fault);
  EXPECT_EQ(k.perm, c.perm);
  if (c.fault == Fault::kNone) {
    EXPECT_EQ(k.text.view(), c.text);
    EXPECT_FALSE(k.err);
    return;
  }
  EXPECT_TRUE(k.text.empty());
  if (c.text.empty()) return;
  std::string want = c.text;
  want.replace(want.find("PATH"), 4, path);
  EXPECT_EQ(k.err.Text(), want);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReadKeyFileTest,
    testing::Values(
        Case{"mode_0600", [](const auto& d) { file(d, "secret\n", 0600); }, Fault::kNone, "secret\n", 0600},
        Case{"mode_0400", [](const auto& d) { file(d, "s", 0400); }, Fault::kNone, "s", 0400},
        Case{"exactly_the_bound", [](const auto& d) { file(d, std::string(kMax, 'k'), 0600); }, Fault::kNone,
             std::string(kMax, 'k'), 0600},
        Case{"mode_0640", [](const auto& d) { file(d, "s", 0640); }, Fault::kNotOwnersAlone, "", 0640},
        Case{"mode_0604", [](const auto& d) { file(d, "s", 0604); }, Fault::kNotOwnersAlone, "", 0604},
        Case{"over_the_bound", [](const auto& d) { file(d, std::string(kMax + 1, 'k'), 0600); },
             Fault::kTooLarge, "read PATH: file is larger than 64 bytes", 0600},
        Case{"missing", [](const auto&) {}, Fault::kOpen, "open PATH: no such file or directory"},
        // A link to a good key is refused all the same: what is judged is
        // the name's own file.
        Case{"link_to_a_good_key",
             [](const auto& d) {
               d.Write("real", "s", 0600);
               ASSERT_EQ(::symlink(d.Sub("real").c_str(), d.Sub("key").c_str()), 0);
             },
             Fault::kLink},
        Case{"directory",
             [](const auto& d) {
               d.Mkdir("key");
               ::chmod(d.Sub("key").c_str(), 0700);
             },
             Fault::kNotRegular, "", 0700},
        // A named pipe nobody writes to must not hold the read.
        Case{"fifo", [](const auto& d) { ASSERT_EQ(::mkfifo(d.Sub("key").c_str(), 0600), 0); },
             Fault::kNotRegular, "", 0600}),
    [](const auto& info) { return info.param.name; });

TEST(ReadKeyFile, AMissingFileKeepsItsErrno) {
  testsupport::TempDir d;
  EXPECT_EQ(ReadKeyFile(d.Sub("none"), kMax).err.Errno(), ENOENT);
}

// A file whose size says nothing of what it holds (as the kernel's own
// files report none) is still read no further than the bound.
TEST(ReadKeyFile, AFileThatGrowsPastTheBoundWhileReadIsRefused) {
  struct stat st {};
  const std::string path = "/proc/self/environ";
  if (::stat(path.c_str(), &st) != 0 || st.st_size != 0 || (st.st_mode & 077) != 0) {
    GTEST_SKIP() << path << " is not a file of no size that only its owner reads here";
  }
  auto whole = ReadFile(path);
  if (!whole.ok() || whole->size() <= 8) GTEST_SKIP() << "the environment is too small";
  KeyFile k = ReadKeyFile(path, 8);
  EXPECT_EQ(k.fault, Fault::kRead);
  EXPECT_EQ(k.err.Text(), "read " + path + ": file is larger than 8 bytes");
  EXPECT_TRUE(k.err.Is(kFileTooLarge));
}

}  // namespace
}  // namespace fsutil
