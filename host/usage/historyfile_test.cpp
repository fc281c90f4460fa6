#include "host/usage/historyfile.h"

#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <zlib.h>

#include <fmt/format.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "internal/fsutil/files.h"
#include "internal/fsutil/hidden.h"
#include "testsupport/nonfiles.h"
#include "testsupport/programs.h"
#include "testsupport/tempdir.h"

namespace usage {
namespace {

constexpr int64_t kNoon = 1767614400000;  // 2026-01-05T12:00:00Z
constexpr int64_t kSec = 1000;

// Adds frames every `step` ms from `from`, each with named interfaces and
// devices (and their totals); the host value of cpu.user is missing.
void fill(Store& s, int64_t from, int64_t step, int n, const std::vector<std::string>& ifs,
          const std::vector<std::string>& devs) {
  for (int i = 0; i < n; ++i) {
    Frame f;
    f.Reset(from + i * step);
    f.Host.fill(i);
    f.Host[1] = kMissing;
    for (const auto& name : ifs) f.row(kindInterface, name).vals.fill(static_cast<float>(i));
    f.row(kindInterface, "").vals.fill(1);
    for (const auto& name : devs) f.row(kindDevice, name).vals.fill(2);
    f.row(kindDevice, "").vals.fill(3);
    ASSERT_EQ(s.Add(f), addStored);
  }
}

std::string encode(const Store& s) {
  std::string b;
  s.Encode(b);
  return b;
}

// Writes a new checksum after a deliberate change.
std::string reseal(std::string b) {
  const uint32_t c = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(b.data()), b.size() - 4));
  for (int i = 0; i < 4; ++i) b[b.size() - 4 + i] = static_cast<char>(c >> (8 * i));
  return b;
}

void put(std::string& b, size_t off, uint64_t v, int size) {
  for (int i = 0; i < size; ++i) b[off + i] = static_cast<char>(v >> (8 * i));
}

// A store with rows in every tier and a few instances.
std::unique_ptr<Store> sample() {
  auto s = NewStore();
  fill(*s, kNoon, 60 * kSec, 20, {"em0", "lo0"}, {"ada0"});
  fill(*s, kNoon + 21 * 60 * kSec, 10 * kSec, 3, {"em0"}, {});
  return s;
}

TEST(HistoryFile, EmptyStore) {
  auto s = NewStore();
  const std::string b = encode(*s);
  ASSERT_EQ(b.size(), 94u);
  EXPECT_EQ(b.substr(0, 23), "Quorvane usage history\n");
  auto d = Decode(b);
  ASSERT_TRUE(d) << d.error().Text();
  for (int t = 0; t < kTiers; ++t) EXPECT_EQ((*d)->Len(t), 0);
  EXPECT_TRUE((*d)->Instances("interface").empty());
}

TEST(HistoryFile, RoundTrip) {
  auto s = sample();
  std::string prefix = "kept";
  std::string b = prefix;
  s->Encode(b);  // appends: the checksum covers only what this call wrote
  ASSERT_EQ(b.substr(0, 4), prefix);
  b.erase(0, 4);
  auto d = Decode(b);
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(encode(**d), b);  // the marker's bits and the 32-bit NaNs come back as they were
  for (int t = 0; t < kTiers; ++t) EXPECT_EQ((*d)->Len(t), s->Len(t)) << t;
  EXPECT_EQ((*d)->Instances("interface"), (std::vector<std::string>{"em0", "lo0"}));
  EXPECT_EQ((*d)->frames(), 0u);
  const Def user = *Lookup("cpu.user");
  EXPECT_FALSE((*d)->LatestValue(user, ""));
  EXPECT_FALSE((*d)->LatestValue(*Lookup("network.rx_bytes"), "lo0"));  // absent at the newest: missing
  EXPECT_EQ((*d)->LatestValue(*Lookup("network.rx_bytes"), "em0"), 2);
  // Missing instance values are written as the 32-bit quiet NaN.
  EXPECT_NE(b.find(std::string("\x00\x00\xc0\x7f", 4)), std::string::npos);
}

struct DamageCase {
  std::string name;
  std::function<std::string(std::string)> change;
  std::string want;
  bool differentShape = false;
};

class DamageTest : public testing::TestWithParam<DamageCase> {};

TEST_P(DamageTest, Refused) {
  const auto& c = GetParam();
  auto d = Decode(c.change(encode(*sample())));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Text(), c.want);
  EXPECT_TRUE(unusable(d.error()));
  EXPECT_EQ(d.error().Is(ErrDifferentShape), c.differentShape);
  EXPECT_EQ(d.error().Is(ErrDamaged), !c.differentShape);
}

// An empty store's file with these instances (no rows to carry). Offsets
// of the tier headers: 35, 52 and 69 (step 8, points 4, keeps 1, rows 4).
std::string instanceFile(const std::vector<std::pair<uint8_t, std::string>>& insts, int64_t count = -1) {
  std::string b = encode(*NewStore());
  b.resize(86);  // up to the instance count
  b += std::string(4, '\0');
  put(b, 86, count >= 0 ? static_cast<uint64_t>(count) : insts.size(), 4);
  for (const auto& [kind, name] : insts) {
    b.push_back(static_cast<char>(kind));
    b.push_back(static_cast<char>(name.size()));
    b += name;
    b += std::string(8, '\0');  // lastSeen
  }
  return reseal(b + std::string(4, '\0'));
}

const std::string kDamaged = "the history file is damaged: ";

INSTANTIATE_TEST_SUITE_P(
    Files, DamageTest,
    testing::Values(
        DamageCase{"ThirtyBytes", [](std::string b) { return b.substr(0, 30); },
                   kDamaged + "it does not begin as a history file does"},
        DamageCase{"FirstByte",
                   [](std::string b) {
                     b[0] = 'q';
                     return b;
                   },
                   kDamaged + "it does not begin as a history file does"},
        DamageCase{"ByteAfterMagic",
                   [](std::string b) {
                     b[b.size() / 2] ^= 1;
                     return b;
                   },
                   kDamaged + "its checksum does not match its contents"},
        DamageCase{
            "Format2",
            [](std::string b) {
              put(b, 23, 2, 4);
              return reseal(b);
            },
            "the history file was written for a different set of series or tiers: format 2, and this agent "
            "reads format 1",
            true},
        DamageCase{"HostCount17",
                   [](std::string b) {
                     put(b, 27, 17, 2);
                     return reseal(b);
                   },
                   "the history file was written for a different set of series or tiers", true},
        DamageCase{"Day1441Points",
                   [](std::string b) {
                     put(b, 52 + 8, 1441, 4);
                     return reseal(b);
                   },
                   "the history file was written for a different set of series or tiers", true},
        DamageCase{"HourKeepsMax",
                   [](std::string b) {
                     put(b, 35 + 12, 1, 1);
                     return reseal(b);
                   },
                   "the history file was written for a different set of series or tiers", true},
        DamageCase{"RowsAbovePoints",
                   [](std::string b) {
                     put(b, 35 + 13, 361, 4);
                     return reseal(b);
                   },
                   kDamaged + "a ring holds more rows than it has room for"},
        DamageCase{"EqualTimes",
                   [](std::string b) {
                     // The day tier's first two times, after the hour body.
                     uint32_t hourRows = 0;
                     std::memcpy(&hourRows, &b[35 + 13], 4);
                     const size_t day = 86 + hourRows * (8 + 18 * 8);
                     std::memcpy(&b[day + 8], &b[day], 8);
                     return reseal(b);
                   },
                   kDamaged + "its rows are not in order of time"},
        DamageCase{"ExtraByte",
                   [](std::string b) {
                     b.insert(b.size() - 4, 1, '\0');
                     return reseal(b);
                   },
                   kDamaged + "it is not as long as its header says"},
        DamageCase{"Short",
                   [](std::string b) {
                     b.erase(b.size() - 5, 1);
                     return reseal(b);
                   },
                   kDamaged + "it is not as long as its header says"},
        DamageCase{"Kind3",
                   [](std::string) {
                     return instanceFile({{3, "x"}});
                   },
                   kDamaged + "it names an interface or device wrongly"},
        DamageCase{"Name65",
                   [](std::string) {
                     return instanceFile({{1, std::string(65, 'n')}});
                   },
                   kDamaged + "it names an interface or device wrongly"},
        DamageCase{"Twice",
                   [](std::string) {
                     return instanceFile({{1, "em0"}, {2, "em0"}, {1, "em0"}});
                   },
                   kDamaged + "it names an interface or device wrongly"},
        DamageCase{"Count67", [](std::string) { return instanceFile({}, 67); },
                   kDamaged + "it tracks more interfaces and devices than are ever tracked"},
        DamageCase{"ThirtyThirdNamed",
                   [](std::string) {
                     std::vector<std::pair<uint8_t, std::string>> v{{1, ""}};
                     for (int i = 0; i < 33; ++i) v.push_back({1, "if" + std::to_string(i)});
                     return instanceFile(v);
                   },
                   kDamaged + "it tracks more interfaces or devices than are ever tracked"}),
    [](const auto& info) { return info.param.name; });

TEST(HistoryFile, InstanceLimitsAccepted) {
  // 32 named interfaces and the total, and the same name as a device.
  std::vector<std::pair<uint8_t, std::string>> v{{1, ""}, {2, "if0"}};
  for (int i = 0; i < 32; ++i) v.push_back({1, "if" + std::to_string(i)});
  auto d = Decode(instanceFile(v));
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ((*d)->Instances("interface").size(), 32u);
  EXPECT_EQ((*d)->Instances("device"), std::vector<std::string>{"if0"});
}

TEST(HistoryFile, EveryByteIsChecked) {
  const std::string b = encode(*sample());
  for (size_t i = 23; i < b.size(); ++i) {
    std::string c = b;
    c[i] ^= 0x40;
    auto d = Decode(c);
    ASSERT_FALSE(d) << i;
    EXPECT_EQ(d.error().Text(), kDamaged + "its checksum does not match its contents") << i;
  }
}

TEST(HistoryFile, RowsEqualToPoints) {
  auto s = NewStore();
  fill(*s, kNoon, 10 * kSec, 400, {}, {});
  ASSERT_EQ(s->Len(tierHour), 360);
  EXPECT_TRUE(Decode(encode(*s)));
}

// Every tier full, 32 named interfaces and devices with 64-byte names and
// both totals: the largest file there can be.
std::unique_ptr<Store> fullStore() {
  std::vector<std::string> ifs, devs;
  for (int i = 0; i < 32; ++i) {
    ifs.push_back(std::string(62, 'i') + fmt::format("{:02d}", i));
    devs.push_back(std::string(62, 'd') + fmt::format("{:02d}", i));
  }
  auto s = NewStore();
  int64_t t = kNoon;
  fill(*s, t, 900 * kSec, 2881, ifs, devs);
  t += 2881 * 900 * kSec;
  fill(*s, t, 60 * kSec, 1441, ifs, devs);
  t += 1441 * 60 * kSec;
  fill(*s, t, 10 * kSec, 361, ifs, devs);
  return s;
}

TEST(HistoryFile, LargestFile) {
  EXPECT_EQ(MaxFileSize(), 8751538u);
  auto s = fullStore();
  const std::string b = encode(*s);
  // The bound counts a 64-byte name for the two totals too, which have none.
  ASSERT_EQ(b.size(), MaxFileSize() - 2 * 64);
  testsupport::TempDir dir;
  base::Made made;
  ASSERT_FALSE(Save(dir.path(), b, made));
  auto d = Load(dir.path());
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ((*d)->Len(tierMonth), 2880);
  EXPECT_EQ(encode(**d), b);

  // A file of exactly the bound is read whole and decoded (here it fails
  // its checksum); one byte more is refused before it is decoded.
  std::string padded = b;
  padded.insert(padded.size() - 4, 2 * 64, '\0');
  dir.Write("usage-history", padded, 0600);
  d = Load(dir.path());
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Text(), kDamaged + "its checksum does not match its contents");
  dir.Write("usage-history", padded + "x", 0600);
  d = Load(dir.path());
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Text(), kDamaged + "it is larger than a full history (8751538 bytes)");
  EXPECT_TRUE(unusable(d.error()));
}

struct statResult {
  bool ok;
  unsigned mode;
};
statResult statOf(const std::string& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return {false, 0};
  // mode_t is 16 bits on FreeBSD, where the mask makes an int.
  return {true, static_cast<unsigned>(st.st_mode & 07777)};
}

TEST(HistoryFile, SaveAndLoad) {
  testsupport::TempDir tmp;
  const std::string dir = tmp.Sub("a/b/state");
  auto missingDir = Load(dir);
  ASSERT_FALSE(missingDir);
  EXPECT_TRUE(missing(missingDir.error()));
  EXPECT_FALSE(unusable(missingDir.error()));

  const mode_t old = ::umask(0);
  const std::string b = encode(*sample());
  base::Made made;
  base::Error err = Save(dir, b, made);
  ::umask(old);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(statOf(dir).mode, 0700u);
  EXPECT_EQ(statOf(dir + "/usage-history").mode, 0600u);
  EXPECT_TRUE(testsupport::HiddenNames(dir).empty());
  auto d = Load(dir);
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(encode(**d), b);

  // A temporary file of an earlier version's save is no obstacle, and the
  // next start's settle removes it.
  tmp.Write("a/b/state/.usage-history.new", std::string(100000, 'x'), 0644);
  ASSERT_FALSE(Save(dir, b, made));
  EXPECT_EQ(tmp.Read("a/b/state/usage-history"), b);
  ASSERT_FALSE(Settle(dir));
  EXPECT_TRUE(testsupport::HiddenNames(dir).empty());
  EXPECT_EQ(statOf(dir + "/usage-history").mode, 0600u);
}

TEST(HistoryFile, FailedSaveLeavesNothing) {
  testsupport::TempDir tmp;
  tmp.Mkdir("usage-history");  // a directory where the file goes: the rename fails
  base::Made made;
  base::Error err = Save(tmp.path(), "data", made);
  EXPECT_TRUE(made.Empty());
  const fsutil::Maker self = fsutil::Self();
  EXPECT_TRUE(err.Text().starts_with(fmt::format("rename .usage-history.new-{}-{}-", self.pid, self.stamp)))
      << err.Text();
  EXPECT_TRUE(err.Text().ends_with(" " + tmp.path() + "/usage-history: is a directory")) << err.Text();
  EXPECT_TRUE(testsupport::HiddenNames(tmp.path()).empty());

  // The file is not followed out of the directory.
  testsupport::TempDir other;
  other.Write("target", "precious");
  ASSERT_EQ(::rmdir(tmp.Sub("usage-history").c_str()), 0);
  ASSERT_EQ(::symlink(other.Sub("target").c_str(), tmp.Sub("usage-history").c_str()), 0);
  auto d = Load(tmp.path());
  ASSERT_FALSE(d);
  EXPECT_FALSE(missing(d.error()));
  EXPECT_FALSE(unusable(d.error()));
}

// A named pipe where the history is, with a writer or without, does not
// hold the start that loads it: it cannot be read, and is left as it is.
TEST(HistoryFile, ANamedPipeIsUnusable) {
  for (bool withWriter : {false, true}) {
    testsupport::TempDir tmp;
    int writer = -1;
    if (withWriter) {
      writer = testsupport::FifoWithWriter(tmp.Sub("usage-history"));
    } else {
      ASSERT_EQ(::mkfifo(tmp.Sub("usage-history").c_str(), 0600), 0);
    }
    auto d = Load(tmp.path());
    if (writer >= 0) ::close(writer);
    ASSERT_FALSE(d);
    EXPECT_FALSE(unusable(d.error())) << d.error().Text();
    EXPECT_EQ(d.error().Text(), "read " + tmp.Sub("usage-history") + ": it is a named pipe, not a regular file");
  }
}

TEST(HistoryFile, SetAside) {
  testsupport::TempDir tmp;
  tmp.Write("usage-history", "old");
  const base::Time now = base::Time::FromUnix(1796909405);  // 2026-12-10T13:30:05Z
  base::Made made;
  auto r = SetAside(tmp.path(), now, made);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(*r, "usage-history.unusable-20261210T133005Z");
  EXPECT_EQ(tmp.Read(*r), "old");
  EXPECT_FALSE(statOf(tmp.Sub("usage-history")).ok);
  EXPECT_TRUE(made.Warnings.empty());

  tmp.Write("usage-history", "newer");
  r = SetAside(tmp.path(), now, made);
  EXPECT_EQ(r.error().Text(),
            "rename " + tmp.path() + "/usage-history.unusable-20261210T133005Z: file already exists");
  EXPECT_EQ(tmp.Read("usage-history"), "newer");
  EXPECT_EQ(tmp.Read("usage-history.unusable-20261210T133005Z"), "old");

  r = SetAside(tmp.Sub("nowhere"), now, made);
  EXPECT_TRUE(missing(r.error()));
}

// A file system that cannot flush directories answers fsync with EINVAL.
base::Error flushFailsWith(int code, const std::string& dir) {
  return base::Error::FromErrno(code, "sync " + dir);
}
base::Error eio(int, const std::string& dir) { return flushFailsWith(EIO, dir); }

// A flush that fails after the rename leaves the rename made: the save and
// the set-aside answer it, with an "unflushed" warning that keeps the
// flush's error.
TEST(SyncDir, OtherFailures) {
  testsupport::TempDir tmp;
  base::Made saved;
  EXPECT_FALSE(Save(tmp.path(), "x", eio, saved));
  EXPECT_EQ(tmp.Read("usage-history"), "x");
  ASSERT_EQ(saved.Warnings.size(), 1u);
  EXPECT_EQ(saved.Warnings[0].ID.Name(), "unflushed");
  EXPECT_EQ(saved.Warnings[0].Text(), "the change was made, but sync " + tmp.path() +
                                          ": input/output error; it may not survive a crash");
  base::Made aside;
  auto r = SetAside(tmp.path(), base::Time::FromUnix(0), eio, aside);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(*r, "usage-history.unusable-19700101T000000Z");  // the rename happened
  ASSERT_EQ(aside.Warnings.size(), 1u);
  EXPECT_TRUE(aside.Warnings[0].Err.Is(base::ErrUnflushed));
  EXPECT_EQ(aside.Warnings[0].Err.Errno(), EIO);
}

// A checker written apart from this code (Python's struct and zlib) reads a
// saved file and confirms its layout.
TEST(HistoryFile, IndependentChecker) {
  const std::string python = testsupport::Program("python3");
  ASSERT_FALSE(python.empty());
  testsupport::TempDir tmp;
  auto s = sample();
  base::Made made;
  ASSERT_FALSE(Save(tmp.path(), encode(*s), made));
  const std::string cmd =
      python + " " + QV_USAGE_TESTDATA + "/check_history.py " + tmp.Sub("usage-history") + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ASSERT_EQ(::pclose(p), 0) << out;
  // The summary names what the store holds.
  const std::string rows = fmt::format("\"rows\": [{}, {}, {}]", s->Len(0), s->Len(1), s->Len(2));
  EXPECT_NE(out.find(rows), std::string::npos) << out;
  EXPECT_NE(out.find("{\"kind\": 1, \"name\": \"em0\""), std::string::npos) << out;
  EXPECT_NE(out.find("{\"kind\": 2, \"name\": \"ada0\""), std::string::npos) << out;
  EXPECT_EQ(out.find("\"missing_host\": 0,"), std::string::npos) << out;  // cpu.user is missing throughout

  // And refuses a file with a changed byte.
  std::string bad = tmp.Read("usage-history");
  bad[200] ^= 1;
  tmp.Write("usage-history", bad);
  EXPECT_NE(::system((python + " " + std::string(QV_USAGE_TESTDATA) + "/check_history.py " +
                      tmp.Sub("usage-history") + " 2>/dev/null")
                         .c_str()),
            0);
}

}  // namespace
}  // namespace usage
