/*
 * Sets one kind of thing at a time at the path f of a fresh temporary directory, reads it with
 * ReadNamed and compares the outcome with the case's row. A row with an empty problem must read as
 * "body"; any other must be refused as kUnfitFile with a sentence that matches word for word, put
 * together from the name, the path, the row's problem and the shared remedy.
 */
#include "internal/fsutil/named.h"

#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <string>
#include <unistd.h>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "internal/fsutil/files.h"
#include "testsupport/nonfiles.h"
#include "testsupport/tempdir.h"

namespace fsutil {
namespace {

// The last field, the remedy, is left empty so that the refusal ends in the default one, which
// kRemedy spells out. The bound of 64 stands again in kRemedy and in the oversize case, whose 65
// bytes are one too many: change them together.
constexpr FileKind kKind{"x.file", "the thing", 64, Links::kFollow, false, ""};
constexpr FileKind kNoLinks{"x.file", "the thing", 64, Links::kRefuse, false, ""};
const std::string kRemedy =
    "; point x.file at a regular file of at most 64 bytes that holds the thing and that this agent's user "
    "can read";

// A named pipe with a writer holding it open, for as long as the case runs.
struct Writer {
  // Stays -1 in the cases that open no writer, and the destructor then closes nothing.
  int fd = -1;
  ~Writer() {
    if (fd >= 0) ::close(fd);
  }
};

struct Case {
  std::string name;
  // A failed ASSERT in here leaves only this function: the test body still goes on to read d/f.
  std::function<void(const testsupport::TempDir& d, Writer& w)> make;  // makes d/f
  std::string problem;  // the sentence between the path and the remedy; empty: read
  const FileKind* kind = &kKind;
  int err = 0;  // the Errno kept, when one is asked for; -1: none
};

class ReadNamedTest : public testing::TestWithParam<Case> {};

TEST_P(ReadNamedTest, OneSentenceNamesTheFile) {
  const Case& c = GetParam();
  testsupport::TempDir d;
  // Declared after d, so the writer's end is closed after the read below but before the directory
  // goes.
  Writer w;
  c.make(d, w);
  const std::string path = d.Sub("f");
  auto got = ReadNamed(path, *c.kind);
  if (c.problem.empty()) {
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(*got, "body");
    return;
  }
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), "x.file " + path + " " + c.problem + kRemedy);
  EXPECT_TRUE(got.error().Is(kUnfitFile));
  // Missing asks for ENOENT itself; link_to_nothing gives -1, which asks that Errno() be 0.
  if (c.err != 0) {
    EXPECT_EQ(got.error().Errno(), c.err < 0 ? 0 : c.err);
  }
}

// The function at the end makes each case's name part of its test's name, so names must be unique
// and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ReadNamedTest,
    testing::Values(
        Case{"regular", [](const auto& d, auto&) { d.Write("f", "body"); }, ""},
        Case{"link_to_a_regular_file_followed",
             [](const auto& d, auto&) {
               d.Write("g", "body");
               ASSERT_EQ(::symlink(d.Sub("g").c_str(), d.Sub("f").c_str()), 0);
             },
             ""},
        Case{"link_refused_where_not_followed",
             [](const auto& d, auto&) {
               // The link leads to a file that would be read, so only the link itself can be the
               // reason for the refusal.
               d.Write("g", "body");
               ASSERT_EQ(::symlink(d.Sub("g").c_str(), d.Sub("f").c_str()), 0);
             },
             "is a symbolic link, which is not followed here", &kNoLinks},
        Case{"missing", [](const auto&, auto&) {}, "does not exist", &kKind, ENOENT},
        // Not missing: a caller that allows a missing file refuses it.
        Case{"link_to_nothing", [](const auto& d, auto&) { ASSERT_EQ(::symlink("gone", d.Sub("f").c_str()), 0); },
             "is a symbolic link to gone, which leads to no file", &kKind, -1},
        Case{"empty", [](const auto& d, auto&) { d.Write("f", ""); }, "is empty"},
        Case{"oversize", [](const auto& d, auto&) { d.Write("f", std::string(65, 'x')); },
             "is larger than 64 bytes"},
        Case{"directory", [](const auto& d, auto&) { ASSERT_EQ(::mkdir(d.Sub("f").c_str(), 0700), 0); },
             "is a directory, not a regular file"},
        Case{"pipe", [](const auto& d, auto&) { ASSERT_EQ(::mkfifo(d.Sub("f").c_str(), 0600), 0); },
             "is a named pipe, not a regular file"},
        Case{"pipe_with_a_writer",
             [](const auto& d, Writer& w) { w.fd = testsupport::FifoWithWriter(d.Sub("f")); },
             "is a named pipe, not a regular file"},
        Case{"socket", [](const auto& d, auto&) { testsupport::SocketAt(d.Sub("f")); },
             "is a socket, not a regular file"},
        Case{"link_to_dev_zero",
             [](const auto& d, auto&) { ASSERT_EQ(::symlink("/dev/zero", d.Sub("f").c_str()), 0); },
             "is a device, not a regular file"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace fsutil
