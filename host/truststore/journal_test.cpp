// The journal of a change as the next start reads it: what a change writes
// reads back as it was, and a journal that asks for more than one change
// writes (more bits of a mode, more files, more bytes, a name outside the
// store's directories) is refused whole, with nothing of it acted on.
#include "host/truststore/journal.h"

#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "host/truststore/ops.h"
#include "host/truststore/testing/certs.h"

namespace truststore {
namespace {

using testing::Root;

const std::vector<std::string> kDirs = JournalDirs("/usr/local");

// A journal's first lines, as this process would write them: a change no
// other process is making.
std::string header(const std::string& content = "") {
  std::string hex;
  for (unsigned char c : content) hex += fmt::format("{:02x}", c);
  return "quorvane trust change 1\npid " + std::to_string(::getpid()) + "\ncontent " + hex + "\n";
}

std::string lines(const std::string& line, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += line;
  return out;
}

TEST(Journal, WhatAChangeWritesReadsBack) {
  Journal j;
  j.maker = {4242, "s0123456789ab"};
  j.content = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  j.entries = {{"create", "/usr/local/share/certs/quorvane-trust-a.pem", ""},
               {"aside", "/etc/ssl/.quorvane-removing-0a1b2c3d.0", "/etc/ssl/certs/0a1b2c3d.0"},
               {"rename", "/etc/ssl/certs/0a1b2c3d.1", "/etc/ssl/certs/0a1b2c3d.0"},
               {"aside", "/usr/local/share/.quorvane-removing-quorvane-untrust-00.pem",
                "/usr/local/share/certs/untrusted/quorvane-untrust-00.pem"},
               {"create", "/etc/ssl/untrusted/0a1b2c3d.0", ""},
               {"bundle", "", ""}};
  j.bundle = true;
  j.bundleMode = 0644;
  j.done = true;
  Journal back;
  ASSERT_TRUE(ParseJournal(FormatJournal(j), kDirs, back)) << FormatJournal(j);
  EXPECT_EQ(back, j);
  // The maker in its one text; a journal an earlier version left, with the
  // id and the stamp apart, still reads as the same maker.
  EXPECT_NE(FormatJournal(j).find("\npid 4242-s0123456789ab\n"), std::string::npos) << FormatJournal(j);
  ASSERT_TRUE(ParseJournal("quorvane trust change 1\npid 4242 s0123456789ab\ncontent \n", kDirs, back));
  EXPECT_EQ(back.maker, j.maker);

  // As many moves as one directory's copies of a hash and a source.
  Journal most;
  most.maker = {1, ""};  // a journal of an earlier version names the id alone
  for (size_t i = 0; i < kMaxJournalMoves; ++i)
    most.entries.push_back({"rename", "/etc/ssl/certs/a.1", "/etc/ssl/certs/a.0"});
  ASSERT_TRUE(ParseJournal(FormatJournal(most), kDirs, back));
  EXPECT_EQ(back.entries.size(), kMaxJournalMoves);
}

struct Refused {
  std::string name;
  std::string text;
};

void PrintTo(const Refused& r, std::ostream* os) { *os << r.name; }

class JournalRefused : public ::testing::TestWithParam<Refused> {};

TEST_P(JournalRefused, IsNoJournalOfThisStore) {
  Journal j;
  EXPECT_FALSE(ParseJournal(GetParam().text, kDirs, j));
}

INSTANTIATE_TEST_SUITE_P(
    Trust, JournalRefused,
    ::testing::ValuesIn(std::vector<Refused>{
        {"set_uid_and_set_gid", header() + "bundle 6777\n"},
        {"set_uid", header() + "bundle 4644\n"},
        {"sticky", header() + "bundle 1644\n"},
        {"mode_past_any_bits", header() + "bundle 17777\n"},
        {"two_bundles", header() + "bundle 644\nbundle 644\n"},
        {"three_creates", header() + lines("create /etc/ssl/certs/0a1b2c3d.0\n", 3)},
        {"moves_past_one_directory",
         header() + lines("rename /etc/ssl/certs/a.1 /etc/ssl/certs/a.0\n", kMaxJournalMoves + 1)},
        {"past_the_size", header(std::string(kMaxJournalBytes / 2, 'x'))},
        {"outside_the_store", header() + "create /etc/passwd\n"},
        {"set_aside_from_outside", header() + "aside /etc/ssl/.quorvane-removing-x /root/x\n"},
        {"parent_directory", header() + "create /etc/ssl/certs/..\n"},
        {"below_a_directory", header() + "create /etc/ssl/certs/sub/0a1b2c3d.0\n"},
        {"relative", header() + "create etc/ssl/certs/0a1b2c3d.0\n"},
        {"control_character", header() + "create /etc/ssl/certs/a\tb\n"},
        {"done_not_last", header() + "done\ncreate /etc/ssl/certs/0a1b2c3d.0\n"},
        {"cut_line", header() + "create /etc/ssl/certs/0a1b2c3d.0"},
        {"not_hex", "quorvane trust change 1\npid 1\ncontent zz\n"},
        {"odd_hex", "quorvane trust change 1\npid 1\ncontent abc\n"},
        {"hex_not_as_written", "quorvane trust change 1\npid 1\ncontent 0A\n"},
        {"not_a_stamp", "quorvane trust change 1\npid 1 s01\ncontent \n"},
        {"pid_zero", "quorvane trust change 1\npid 0\ncontent \n"},
        {"past_the_maker", "quorvane trust change 1\npid 1 s0123456789ab x\ncontent \n"},
        {"leading_zero", "quorvane trust change 1\npid 0812\ncontent \n"},
        {"stamp_twice", "quorvane trust change 1\npid 1-s0123456789ab s0123456789ab\ncontent \n"},
    }),
    [](const auto& info) { return info.param.name; });

const char* kNotOurs =
    "/etc/ssl/.quorvane-trust-change is not the record of a change this agent writes; the trust store is not "
    "changed until it is looked at and removed";

// At start, a journal that asks for bits the store never gives the bundle
// is refused and the bundle keeps its mode; one within them is applied.
TEST(Journal, SettleGivesTheBundleOnlyTheBitsTheStoreUses) {
  Root root;
  root.SetBundle("before\n", 0644);
  root.Write("etc/ssl/.quorvane-trust-change.bundle", "saved\n");
  root.Write("etc/ssl/.quorvane-trust-change", header() + "bundle 6777\n");
  EXPECT_EQ(root.store.Settle().Text(), root.path() + kNotOurs);
  EXPECT_EQ(root.Bundle(), "before\n");
  EXPECT_EQ(root.Mode("etc/ssl/cert.pem"), 0644u);

  root.Write("etc/ssl/.quorvane-trust-change", header() + "bundle 640\n");
  EXPECT_FALSE(root.store.Settle());
  EXPECT_EQ(root.Bundle(), "saved\n");
  EXPECT_EQ(root.Mode("etc/ssl/cert.pem"), 0640u);
  EXPECT_FALSE(root.Exists("etc/ssl/.quorvane-trust-change"));
}

// A journal naming the same file many more times than a change creates
// files is refused before any step: the file, though it holds exactly the
// journal's content, stays.
TEST(Journal, SettleActsOnNoPartOfAnOversizedJournal) {
  Root root;
  const std::string pem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  root.Write("etc/ssl/certs/0a1b2c3d.0", pem);
  root.Write("etc/ssl/.quorvane-trust-change",
             header(pem) + lines("create /etc/ssl/certs/0a1b2c3d.0\n", 5000));
  EXPECT_EQ(root.store.Settle().Text(), root.path() + kNotOurs);
  EXPECT_EQ(root.Read("etc/ssl/certs/0a1b2c3d.0"), pem);

  // The same step once is a change's own, and is put back.
  root.Write("etc/ssl/.quorvane-trust-change", header(pem) + "create /etc/ssl/certs/0a1b2c3d.0\n");
  EXPECT_FALSE(root.store.Settle());
  EXPECT_FALSE(root.Exists("etc/ssl/certs/0a1b2c3d.0"));
}

}  // namespace
}  // namespace truststore
