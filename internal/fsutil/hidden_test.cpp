#include "internal/fsutil/hidden.h"

#include <algorithm>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "internal/fsutil/files.h"
#include "testsupport/crash.h"
#include "testsupport/tempdir.h"

namespace fsutil {
namespace {

struct FormCase {
  std::string name;
  std::string form;  // "marked", "marked-earlier", "prefixed", "prefixed-earlier", "dotted"
  std::string text;
  bool parses;
  std::string target{};
  int64_t pid = 0;
  std::string token{};
};

HiddenForm formOf(const std::string& f) {
  if (f == "marked") return HiddenForm::Marked(".tmp-");
  if (f == "marked-earlier") return HiddenForm::Marked(".new-").WithEarlierNames();
  if (f == "prefixed") return HiddenForm::Prefixed(".sync-");
  if (f == "prefixed-earlier") return HiddenForm::Prefixed(".sync-").WithEarlierNames();
  return HiddenForm::Dotted();
}

class Forms : public ::testing::TestWithParam<FormCase> {};

TEST_P(Forms, Parse) {
  const FormCase& c = GetParam();
  const HiddenForm form = formOf(c.form);
  auto parts = form.Parse(c.text);
  ASSERT_EQ(parts.has_value(), c.parses) << c.text;
  if (!parts) return;
  EXPECT_EQ(parts->target, c.target);
  EXPECT_EQ(parts->pid, c.pid);
  EXPECT_EQ(parts->token, c.token);
  // A name this process makes reads back as what it was made of.
  if (c.pid > 0) {
    EXPECT_EQ(form.Name(c.target, c.pid, c.token), c.text);
  }
}

INSTANTIATE_TEST_SUITE_P(
    All, Forms,
    ::testing::Values(
        FormCase{"marked", "marked", ".cert.pem.tmp-812-3", true, "cert.pem", 812, "3"},
        FormCase{"marked_target_holding_the_mark", "marked", ".a.tmp-b.tmp-812-3", true, "a.tmp-b", 812, "3"},
        FormCase{"marked_hex_token", "marked", ".x.tmp-812-9f3a", true, "x", 812, "9f3a"},
        FormCase{"marked_without_pid", "marked", ".x.tmp-9f3a", false},
        FormCase{"marked_leading_zero", "marked", ".x.tmp-0812-3", false},
        FormCase{"marked_no_token", "marked", ".x.tmp-812-", false},
        FormCase{"marked_no_target", "marked", ".tmp-812-3", false},
        FormCase{"marked_not_hidden", "marked", "x.tmp-812-3", false},
        FormCase{"marked_other_mark", "marked", ".x.new-812-3", false},
        FormCase{"earlier_name_without_pid", "marked-earlier", ".shop.new-9f3a", true, "shop", 0, "9f3a"},
        FormCase{"earlier_form_still_reads_pids", "marked-earlier", ".shop.new-812-9f3a", true, "shop", 812,
                 "9f3a"},
        FormCase{"prefixed", "prefixed", ".sync-812-4", true, "", 812, "4"},
        FormCase{"prefixed_digits_alone", "prefixed", ".sync-12345", false},
        FormCase{"prefixed_earlier_digits", "prefixed-earlier", ".sync-12345", true, "", 0, "12345"},
        FormCase{"prefixed_earlier_not_digits", "prefixed-earlier", ".sync-12a45", false},
        FormCase{"dotted", "dotted", ".rc.conf.812.0.tmp", true, "rc.conf", 812, "0"},
        FormCase{"dotted_attempt_99", "dotted", ".rc.conf.812.99.tmp", true, "rc.conf", 812, "99"},
        FormCase{"dotted_attempt_100", "dotted", ".rc.conf.812.100.tmp", false},
        FormCase{"dotted_no_pid", "dotted", ".rc.conf.x.0.tmp", false},
        FormCase{"dotted_trailing", "dotted", ".rc.conf.812.1.tmp.x", false}),
    [](const auto& info) { return info.param.name; });

TEST(MakerGone, ByProcessByAgeAndByHold) {
  const int64_t self = ::getpid();
  EXPECT_TRUE(MakerGone({"x", testsupport::EndedPid(), "1"})) << "a process that ended";
  EXPECT_FALSE(MakerGone({"x", static_cast<int64_t>(::getppid()), "1"})) << "a process that runs";
  EXPECT_TRUE(MakerGone({"x", 0, "1"})) << "a name without a process id";

  // This process's own id: made by an earlier process that had it when the
  // name is older than this one and this one holds no name of its token.
  testsupport::TempDir dir;
  const std::string token = NewToken();
  dir.Write("name", "x");
  struct stat st {};
  ASSERT_EQ(::lstat(dir.Sub("name").c_str(), &st), 0);
  EXPECT_FALSE(MakerGone({"x", self, token}, &st)) << "changed since this process started";
  EXPECT_FALSE(MakerGone({"x", self, token})) << "its age unknown";
  TreatAsRestarted();
  EXPECT_TRUE(MakerGone({"x", self, token}, &st));
  EXPECT_FALSE(MakerGone({"x", self, token})) << "its age unknown";
  Hold(token);
  Hold(token);
  EXPECT_FALSE(MakerGone({"x", self, token}, &st));
  Release(token);
  EXPECT_FALSE(MakerGone({"x", self, token}, &st)) << "held twice, released once";
  Release(token);
  EXPECT_TRUE(MakerGone({"x", self, token}, &st));
  EXPECT_NE(NewToken(), NewToken());
}

TEST(Settle, RemovesOnlyLeftoversOfItsRules) {
  testsupport::TempDir dir;
  const int ended = testsupport::EndedPid();
  const int running = ::getppid();
  const std::string held = NewToken();
  Hold(held);
  const std::string earlier = fmt::format(".a.tmp-{}-7", ::getpid());  // an earlier process with this id
  const std::vector<std::string> gone = {
      fmt::format(".a.tmp-{}-1", ended),
      earlier,
      fmt::format(".fleet-term-{}-2", ended),
  };
  const std::vector<std::string> kept = {
      fmt::format(".a.tmp-{}-1", running),            // at work in another process
      fmt::format(".a.tmp-{}-{}", ::getpid(), held),  // at work here
      fmt::format(".other.tmp-{}-1", ended),          // a target that is not ours
      fmt::format(".a.new-{}-1", ended),              // a form that is not named
      ".a.tmp-1",                                     // no process id: not ours to judge
      ".fleet-term-99",
      ".profile",
  };
  for (const auto& n : gone) dir.Write(n, "x");
  for (const auto& n : kept) dir.Write(n, "x");
  // Only regular files go: a link or directory named like a temporary is
  // nothing the writer makes.
  ASSERT_EQ(::symlink("/etc/passwd", dir.Sub(fmt::format(".a.tmp-{}-5", ended)).c_str()), 0);
  dir.Mkdir(fmt::format(".a.tmp-{}-6", ended));
  const std::vector<SettleRule> rules = {
      {HiddenForm::Marked(".tmp-"), [](std::string_view t) { return t == "a"; }},
      {HiddenForm::Prefixed(".fleet-term-")},
  };
  // Made since this process started, the name of its own id is its own.
  ASSERT_FALSE(Settle(dir.path(), rules));
  EXPECT_TRUE(std::ranges::binary_search(testsupport::HiddenNames(dir.path()), earlier));
  TreatAsRestarted();
  bool removed = false;
  ASSERT_FALSE(Settle(dir.path(), rules, &removed));
  EXPECT_TRUE(removed);
  auto want = kept;
  want.push_back(fmt::format(".a.tmp-{}-5", ended));
  want.push_back(fmt::format(".a.tmp-{}-6", ended));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(testsupport::HiddenNames(dir.path()), want);
  Release(held);

  removed = false;
  ASSERT_FALSE(Settle(dir.path(), rules, &removed));
  EXPECT_TRUE(removed) << "the name held before is a leftover once released";
  removed = false;
  ASSERT_FALSE(Settle(dir.path(), rules, &removed));
  EXPECT_FALSE(removed);
  EXPECT_FALSE(Settle(dir.Sub("missing"), rules));
  dir.Write("file", "x");
  EXPECT_FALSE(Settle(dir.Sub("file"), rules)) << "no directory, nothing to settle";
}

TEST(Settle, WorkingDirectoriesGoWhole) {
  testsupport::TempDir dir;
  const int ended = testsupport::EndedPid();
  const std::string work = fmt::format(".shop.new-{}-9f3a", ended);
  dir.Write(work + "/key.pem", "secret", 0600);
  dir.Write(work + "/sub/deeper", "x");
  ASSERT_EQ(::symlink("/etc", dir.Sub(work + "/link").c_str()), 0);
  dir.Write(fmt::format(".file.new-{}-1", ended), "a file is no working directory");
  dir.Mkdir(".old.new-abc");  // an earlier form, without a process id
  dir.Mkdir("shop");
  ASSERT_FALSE(Settle(dir.path(), {{HiddenForm::Marked(".new-").WithEarlierNames(), {}, true}}));
  EXPECT_EQ(testsupport::HiddenNames(dir.path()),
            std::vector<std::string>{fmt::format(".file.new-{}-1", ended)});
  EXPECT_TRUE(Exists(dir.Sub("shop")));
  EXPECT_TRUE(Exists("/etc/passwd")) << "a link inside is removed, never followed";
}

}  // namespace
}  // namespace fsutil
