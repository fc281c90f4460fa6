/*
 * Drives Kernel with a table of canned sysctl answers in place of a real kernel and checks what
 * lands in the Reading. Most tests start from healthyHost, change an entry, build a Kernel over
 * fn() and read once or more. The reader looks into the table at each call, so an entry changed
 * between readings takes effect at the next one. The parameterized suite breaks one group at a
 * time and requires the others to stay clean, while the call counts show which values Kernel keeps
 * instead of asking again.
 */
#include "host/usage/kernel.h"

#include <cerrno>
#include <map>

#include <gtest/gtest.h>

#include "host/usage/testing/bytes.h"

namespace usage {
namespace {

using testbytes::at;

// A kernel answering from a table: a name (with its extra integers after
// dots) gives bytes, an errno, or an error of its own.
struct FakeKernel {
  // A non-zero err wins over the bytes; 0 means the bytes are the answer.
  struct Answer {
    std::string bytes;
    int err = 0;
  };
  std::map<std::string, Answer> table;
  // Counted under the full key before the lookup, so questions that end in an error count too.
  std::map<std::string, int> calls;

  // The returned function holds this, so the FakeKernel must outlive the Kernel that reads through
  // it and stay where it is. The tests call fn() on their own local object, after healthyHost has
  // returned it.
  Sysctl fn() {
    return [this](std::string_view name, std::span<const int> extra, std::string& out) -> base::Error {
      std::string key(name);
      // The integers 0, 0, 3, 0 after net.routetable give the key "net.routetable.0.0.3.0"; swap
      // device 1 gives "vm.swap_info.1".
      for (int v : extra) key += "." + std::to_string(v);
      ++calls[key];
      auto it = table.find(key);
      // An unlisted name answers ENOENT, which is also what ends the swap walk after the last
      // listed device.
      if (it == table.end()) return sysErr(ENOENT);
      if (it->second.err != 0) return sysErr(it->second.err);
      out = it->second.bytes;
      return {};
    };
  }
  void set(const std::string& key, std::string bytes) { table[key] = Answer{std::move(bytes), 0}; }
  void fail(const std::string& key, int err) { table[key] = Answer{"", err}; }
};

// Answers with success and nothing found, so working out which interfaces share traffic adds no
// error to these tests.
class NoLinks : public Links {
 public:
  base::Error Members(const std::string&, std::vector<std::string>&, const NameFn&) override { return {}; }
  base::Result<std::string> Parent(const std::string&, const NameFn&) override { return std::string(); }
};

// Five 8-byte counters from 1000 to 5000, user first and idle last, which makes 40 bytes, one of
// the two sizes the decoder accepts.
std::string cpTime() {
  std::string b;
  for (int i = 0; i < 5; ++i) at(b, i * 8, 1000 * (i + 1), 8);
  return b;
}

// The 4 bytes at offset 0 are the record's format, 2 here, and the SwapFormat1 case overwrites
// them. Both sizes are counts of pages, not bytes.
std::string swapDev(uint32_t blocks, uint32_t used) {
  std::string b(32, '\0');
  at(b, 0, 2, 4);
  at(b, 20, blocks, 4);
  at(b, 24, used, 4);
  return b;
}

// A healthy FreeBSD host with ZFS, two swap devices, two interfaces and a
// disk.
FakeKernel healthyHost() {
  FakeKernel k;
  k.set("kern.cp_time", cpTime());
  // Three 4-byte averages, then an 8-byte scale at offset 16: 2048, 1024 and 512 over a scale of
  // 2048 must read as 1, 0.5 and 0.25.
  std::string load;
  at(load, 0, 2048, 4);
  at(load, 4, 1024, 4);
  at(load, 8, 512, 4);
  at(load, 16, 2048, 8);
  k.set("vm.loadavg", load);
  // Numbers come in 4 or 8 bytes and decode alike, so the table mixes both widths.
  k.set("vm.stats.vm.v_page_size", testbytes::u32(4096));
  k.set("hw.physmem", testbytes::u64(8ULL << 30));
  k.set("vm.stats.vm.v_active_count", testbytes::u32(100));
  k.set("vm.stats.vm.v_wire_count", testbytes::u32(200));
  k.set("vm.stats.vm.v_inactive_count", testbytes::u32(300));
  k.set("vm.stats.vm.v_laundry_count", testbytes::u32(400));
  k.set("vm.stats.vm.v_free_count", testbytes::u32(500));
  k.set("kstat.zfs.misc.arcstats.size", testbytes::u64(123456));
  k.set("vm.swap_info.0", swapDev(1000, 10));
  k.set("vm.swap_info.1", swapDev(2000, 20));
  testbytes::IfMsg em;
  em.rxBytes = 42;
  testbytes::IfMsg lo;
  lo.name = "lo0";
  // This flag is what makes the decoder set Loopback: the interface is still listed, but counted()
  // is false for it.
  lo.flags = 0x8;
  k.set("net.routetable.0.0.3.0", ifMsg(em) + testbytes::addrMsg() + ifMsg(lo));
  k.set("kern.devstat.version", testbytes::u32(6));
  // The records start after 8 leading bytes. Name and unit are stored apart, and "ada" with 0 must
  // come out as "ada0".
  k.set("kern.devstat.all", testbytes::u64(1) + devRec(testbytes::DevRec{"ada", 0, 1, 2, 3, 4}));
  return k;
}

TEST(Kernel, ReadsAHealthyHost) {
  FakeKernel fk = healthyHost();
  Kernel k(fk.fn(), std::make_shared<NoLinks>());
  Reading r;
  k.Read(r);
  for (int g = 0; g < kGroups; ++g) {
    EXPECT_FALSE(r.Errs[g]) << g << ": " << r.Errs[g].Text();
    EXPECT_FALSE(r.Partial[g]) << g;
  }
  EXPECT_EQ(r.CPU.User, 1000u);
  EXPECT_EQ(r.CPU.Idle, 5000u);
  EXPECT_EQ(r.Load, (std::array<double, 3>{1, 0.5, 0.25}));
  EXPECT_EQ(r.MemTotal, 8ULL << 30);
  EXPECT_EQ(r.MemActive, 100u * 4096);
  EXPECT_EQ(r.MemWired, 200u * 4096);
  EXPECT_EQ(r.MemInactive, 300u * 4096);
  EXPECT_EQ(r.MemLaundry, 400u * 4096);
  EXPECT_EQ(r.MemFree, 500u * 4096);
  EXPECT_EQ(r.ARC, 123456u);
  EXPECT_EQ(r.SwapTotal, 3000u * 4096);  // device 2 answers ENOENT: the walk ends
  EXPECT_EQ(r.SwapUsed, 30u * 4096);
  ASSERT_EQ(r.Interfaces.size(), 2u);
  EXPECT_EQ(r.Interfaces[0].RxBytes, 42u);
  EXPECT_TRUE(r.Interfaces[1].Loopback);
  EXPECT_FALSE(r.Interfaces[1].counted());
  ASSERT_EQ(r.Devices.size(), 1u);
  EXPECT_EQ(r.Devices[0].Name, "ada0");

  // Read again into the same reading: the page size, memory size and the
  // devstat format are not asked again, and the lists are refilled.
  k.Read(r);
  EXPECT_EQ(fk.calls["vm.stats.vm.v_page_size"], 1);
  EXPECT_EQ(fk.calls["hw.physmem"], 1);
  EXPECT_EQ(fk.calls["kern.devstat.version"], 1);
  // Still 2 and 1, not 4 and 2, because each reading clears the lists before filling them.
  EXPECT_EQ(r.Interfaces.size(), 2u);
  EXPECT_EQ(r.Devices.size(), 1u);
}

// One change to the healthy host, and the group error or partial entry it
// must give; every other group must read cleanly.
struct GroupCase {
  std::string name;
  std::function<void(FakeKernel&)> change;
  Group group;
  std::string wantErr;
  // True when the group must still be read, with the expected text in Partial instead of Errs.
  bool partial = false;
};

class GroupTest : public testing::TestWithParam<GroupCase> {};

TEST_P(GroupTest, FailsAlone) {
  const auto& c = GetParam();
  FakeKernel fk = healthyHost();
  c.change(fk);
  Kernel k(fk.fn(), std::make_shared<NoLinks>());
  Reading r;
  k.Read(r);
  for (int g = 0; g < kGroups; ++g) {
    const base::Error& got = c.partial ? r.Partial[g] : r.Errs[g];
    if (g == c.group) {
      EXPECT_EQ(got.Text(), c.wantErr);
    } else {
      // Both arrays are checked for the other groups, so a change that leaks into a neighbour
      // shows whether it fails that group or only marks it incomplete.
      EXPECT_FALSE(r.Errs[g]) << g << ": " << r.Errs[g].Text();
      EXPECT_FALSE(r.Partial[g]) << g << ": " << r.Partial[g].Text();
    }
  }
  // A partial entry describes a group that was read, so its Errs entry must stay empty.
  if (c.partial) {
    EXPECT_FALSE(r.Errs[c.group]);
  }
}

// Written in 8 bytes because 2^53 does not fit the u32 that the healthy counts use.
std::string pageCount(uint64_t v) { return testbytes::u64(v); }

// The cases cover a missing value, refusals by EPERM and EACCES, which share one hint, EIO, which
// gets none, and values that arrive but are rejected. InterfaceListBroken gives its string an
// explicit length of 4 because the zero bytes would otherwise end it early; its first two bytes
// claim a message of 2 bytes, and that fails the whole list instead of leaving out one interface.
INSTANTIATE_TEST_SUITE_P(
    Groups, GroupTest,
    testing::Values(
        GroupCase{
            "NoZFS", [](FakeKernel& k) { k.table.erase("kstat.zfs.misc.arcstats.size"); }, GroupARC,
            "sysctl kstat.zfs.misc.arcstats.size: no such file or directory (this kernel, or this jail, has "
            "no such value)"},
        GroupCase{
            "SwapHiddenInJail", [](FakeKernel& k) { k.fail("vm.swap_info.0", EPERM); }, GroupSwap,
            "sysctl vm.swap_info.0: operation not permitted (not readable from here; a jail may not see it)"},
        GroupCase{"SwapFormat1",
                  [](FakeKernel& k) {
                    std::string b = swapDev(1, 1);
                    // Only the second device is changed, so the first has already been added up
                    // when this one is refused. The group then fails instead of giving a total
                    // that lacks a device.
                    at(b, 0, 1, 4);
                    k.set("vm.swap_info.1", b);
                  },
                  GroupSwap, "vm.swap_info is in format 1, and this agent reads format 2"},
        GroupCase{"CPTimeSize", [](FakeKernel& k) { k.set("kern.cp_time", std::string(12, '\0')); }, GroupCPU,
                  "kern.cp_time is 12 bytes; expected 20 or 40"},
        GroupCase{"CPTimeDenied", [](FakeKernel& k) { k.fail("kern.cp_time", EACCES); }, GroupCPU,
                  "sysctl kern.cp_time: permission denied (not readable from here; a jail may not see it)"},
        GroupCase{"LoadOtherError", [](FakeKernel& k) { k.fail("vm.loadavg", EIO); }, GroupLoad,
                  "sysctl vm.loadavg: input/output error"},
        GroupCase{"PhysmemZero", [](FakeKernel& k) { k.set("hw.physmem", testbytes::u64(0)); }, GroupMemory,
                  "sysctl hw.physmem: the kernel says the host has 0 bytes of memory"},
        GroupCase{"PhysmemNotANumber", [](FakeKernel& k) { k.set("hw.physmem", std::string(3, '\0')); },
                  GroupMemory, "sysctl hw.physmem: 3 bytes is not a number"},
        GroupCase{
            "PagesOverflow", [](FakeKernel& k) { k.set("vm.stats.vm.v_wire_count", pageCount(1ULL << 53)); },
            GroupMemory,
            "sysctl vm.stats.vm.v_wire_count: 9007199254740992 pages of 4096 bytes is more memory than can "
            "be counted"},
        GroupCase{
            "DevstatFormat", [](FakeKernel& k) { k.set("kern.devstat.version", testbytes::u32(5)); },
            GroupStorage,
            "sysctl kern.devstat.version: the kernel keeps device statistics in format 5, and this agent "
            "reads format 6"},
        GroupCase{
            "DevstatTorn",
            [](FakeKernel& k) {
              testbytes::DevRec torn{"ada", 1};
              // With seq2 at 0 the decoder leaves the record out. It is the only one in the table,
              // and the group still succeeds, with 1 reported in Partial.
              torn.seq2 = 0;
              k.set("kern.devstat.all", testbytes::u64(1) + devRec(torn));
            },
            GroupStorage,
            "sysctl kern.devstat.all: 1 of the devices in the kernel's table could not be read (a record "
            "caught while the kernel was updating it, a malformed one, or one past the 1024 a reading holds)",
            true},
        GroupCase{"InterfaceMalformed",
                  [](FakeKernel& k) {
                    testbytes::IfMsg bad;
                    bad.family = 2;
                    // A sound message follows the bad one. The count of 1 shows that decoding goes
                    // on past a bad record and does not give up the rest.
                    k.set("net.routetable.0.0.3.0", ifMsg(bad) + ifMsg(testbytes::IfMsg{}));
                  },
                  GroupNetwork,
                  "sysctl net.routetable: 1 of the interfaces in the kernel's list could not be read (a "
                  "record that is malformed, or one past the 1024 a reading holds)",
                  true},
        GroupCase{"InterfaceListBroken",
                  [](FakeKernel& k) { k.set("net.routetable.0.0.3.0", std::string("\x02\x00\x00\x0e", 4)); },
                  GroupNetwork, "the interface list has a message of 2 bytes with 4 left"}),
    [](const auto& info) { return info.param.name; });

// Memory and swap both count in pages: a page size of 0 fails both, and is
// asked again at the next reading.
TEST(Kernel, PageSizeZero) {
  FakeKernel fk = healthyHost();
  fk.set("vm.stats.vm.v_page_size", testbytes::u32(0));
  Kernel k(fk.fn(), std::make_shared<NoLinks>());
  Reading r;
  k.Read(r);
  const std::string want =
      "sysctl vm.stats.vm.v_page_size: the kernel says a page of memory is 0 bytes, so nothing counted in "
      "pages can be given in bytes";
  // Memory and swap each call pages() and fail at the same check, so the two texts are equal.
  EXPECT_EQ(r.Errs[GroupMemory].Text(), want);
  EXPECT_EQ(r.Errs[GroupSwap].Text(), want);
  // The zero was not stored, so the same Kernel asks again and picks up the corrected size.
  fk.set("vm.stats.vm.v_page_size", testbytes::u32(4096));
  k.Read(r);
  EXPECT_FALSE(r.Errs[GroupMemory]);
  EXPECT_FALSE(r.Errs[GroupSwap]);
}

TEST(Kernel, SwapFirstDeviceAbsent) {
  FakeKernel fk = healthyHost();
  fk.table.erase("vm.swap_info.0");
  Kernel k(fk.fn(), std::make_shared<NoLinks>());
  Reading r;
  // Preset so that the zeros below can only come from Kernel writing them. Device 1 is still in
  // the table, but the walk stops at device 0 and does not reach it.
  r.SwapTotal = r.SwapUsed = 77;
  k.Read(r);
  EXPECT_FALSE(r.Errs[GroupSwap]);
  EXPECT_EQ(r.SwapTotal, 0u);
  EXPECT_EQ(r.SwapUsed, 0u);
}

TEST(Kernel, FailedConversionLeavesZero) {
  FakeKernel fk = healthyHost();
  // 2^53 pages of 4096 bytes is 2^65 bytes, more than uint64_t holds. The count itself reads well
  // and only the conversion fails.
  fk.set("vm.stats.vm.v_wire_count", pageCount(1ULL << 53));
  Kernel k(fk.fn(), std::make_shared<NoLinks>());
  Reading r;
  // A leftover from an earlier sample, which must not survive the failed count.
  r.MemWired = 5;
  k.Read(r);
  EXPECT_EQ(r.MemActive, 100u * 4096);  // set before the failure: kept
  EXPECT_EQ(r.MemWired, 0u);
}

TEST(Kernel, DevstatFormatRetriedUntilAccepted) {
  FakeKernel fk = healthyHost();
  fk.set("kern.devstat.version", testbytes::u32(5));
  Kernel k(fk.fn(), std::make_shared<NoLinks>());
  Reading r;
  k.Read(r);
  EXPECT_TRUE(r.Errs[GroupStorage]);
  fk.set("kern.devstat.version", testbytes::u32(6));
  k.Read(r);
  k.Read(r);
  EXPECT_FALSE(r.Errs[GroupStorage]);
  // Three readings but two questions: 5 is refused, 6 is accepted, and the third reading does not
  // ask.
  EXPECT_EQ(fk.calls["kern.devstat.version"], 2);
}

TEST(Kernel, InternsNames) {
  // An empty table is enough here, since interning does not call the reader.
  FakeKernel fk;
  Kernel k(fk.fn(), std::make_shared<NoLinks>());
  const std::string& a = k.intern("da", 12);
  EXPECT_EQ(a, "da12");
  EXPECT_EQ(&k.intern("da", 12), &a);  // the same stored string again
  EXPECT_EQ(k.intern("em0", -1), "em0");
  EXPECT_EQ(k.intern(std::string(100, 'x'), 7), std::string(100, 'x') + "7");  // longer than the stack buffer
  // Three names are stored above, so n0 to n1020 bring the table to exactly 1024, which is full
  // but not yet dropped.
  for (int i = 0; i < 1021; ++i) k.intern("n", i);
  EXPECT_EQ(k.internedCount(), 1024u);
  // The string that a refers to goes with the table here, so a must not be used from this point
  // on.
  k.intern("newcomer", -1);  // the 1025th empties the table first
  EXPECT_EQ(k.internedCount(), 1u);
}

}  // namespace
}  // namespace usage
