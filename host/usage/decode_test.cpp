/*
 * Feeds the decoders bytes built by hand, so the layouts can be checked on any machine. Small
 * builders make a valid record or one with a single flaw, and case tables pair it with the
 * expected values, counts and exact error text. Lists get further tests with distinct counter
 * values, which would reveal two swapped offsets, and with one entry more than the limit. The
 * error texts are compared in full, so rewording a message means changing it here too.
 */
#include "host/usage/decode.h"

#include <deque>

#include <gtest/gtest.h>

#include "host/usage/testing/bytes.h"

namespace usage {
namespace {

using testbytes::at;

// Names as the kernel source would make them, kept alive for the test.
struct Namer {
  // A deque, because growing at the end leaves references to earlier elements valid; a vector
  // would move its strings, and fn() returns references to them.
  std::deque<std::string> names;
  NameFn fn() {
    return [this](std::string_view b, int64_t unit) -> const std::string& {
      return names.emplace_back(std::string(b) + (unit >= 0 ? std::to_string(unit) : ""));
    };
  }
};

// Fixed-size records: cp_time, loadavg, the swap device and plain numbers.
struct RecordCase {
  // The start of the name selects the decoder in RecordTest: CP, Load or Swap, and anything else
  // goes to decodeUnsigned. A renamed case may thus test another decoder.
  std::string name;
  std::string raw;
  std::string wantErr;  // empty: success
  std::string want;     // the decoded values as text
};

// Counter i holds 100 * (i + 1), so both widths must decode to the same "100 200 300 400 500".
std::string cpBytes(int width) {
  std::string b;
  for (int i = 0; i < 5; ++i) at(b, i * width, 100 * (i + 1), width);
  return b;
}

// The raw loads are 2048, 1024 and 0, which a scale of 2048 turns into 1, 0.5 and 0. Only the
// place and width of the scale differ between the two layouts.
std::string loadBytes(uint64_t scale, bool wide) {
  std::string b;
  at(b, 0, 2048, 4);
  at(b, 4, 1024, 4);
  at(b, 8, 0, 4);
  if (wide) {
    at(b, 16, scale, 8);
  } else {
    at(b, 12, scale, 4);
  }
  return b;
}

std::string swapBytes(size_t size, uint32_t version, uint32_t blocks, uint32_t used) {
  std::string b(size, '\0');
  at(b, 0, version, 4);
  // Matches the decoder: the page counts start at 20 in the long record and at 16 in the short
  // one.
  const size_t off = size == 32 ? 20 : 16;
  at(b, off, blocks, 4);
  at(b, off + 4, used, 4);
  return b;
}

class RecordTest : public testing::TestWithParam<RecordCase> {};

TEST_P(RecordTest, Decodes) {
  const auto& c = GetParam();
  std::string got;
  base::Error err;
  if (c.name.starts_with("CP")) {
    // Starting from 9 shows that a failure really clears the ticks; a zeroed start would hide a
    // decoder that left them alone.
    CPUTicks t{9, 9, 9, 9, 9};
    err = decodeCPTime(c.raw, t);
    got = fmt::format("{} {} {} {} {}", t.User, t.Nice, t.System, t.Interrupt, t.Idle);
  } else if (c.name.starts_with("Load")) {
    std::array<double, 3> l{9, 9, 9};
    err = decodeLoadavg(c.raw, l);
    got = fmt::format("{} {} {}", l[0], l[1], l[2]);
  } else if (c.name.starts_with("Swap")) {
    auto s = decodeSwapDevice(c.raw);
    err = s.error();
    // On failure got stays empty, which is what the failing cases expect.
    if (s) got = fmt::format("{} {}", s->blocks, s->used);
  } else {
    auto n = decodeUnsigned(c.raw);
    err = n.error();
    if (n) got = std::to_string(*n);
  }
  EXPECT_EQ(err.Text(), c.wantErr);
  EXPECT_EQ(got, c.want);
}

// The scale is tried on both sides of its limit: 2^30 passes and gives 2048 / 2^30, about 1.9e-06,
// while one more is refused.
INSTANTIATE_TEST_SUITE_P(
    Records, RecordTest,
    testing::Values(RecordCase{"CP64", cpBytes(8), "", "100 200 300 400 500"},
                    RecordCase{"CP32", cpBytes(4), "", "100 200 300 400 500"},
                    RecordCase{"CPTwelveBytes", std::string(12, '\1'),
                               "kern.cp_time is 12 bytes; expected 20 or 40", "0 0 0 0 0"},
                    RecordCase{"Load24", loadBytes(2048, true), "", "1 0.5 0"},
                    RecordCase{"Load16", loadBytes(2048, false), "", "1 0.5 0"},
                    RecordCase{"LoadScaleLimit", loadBytes(1u << 30, true), "",
                               "1.9073486328125e-06 9.5367431640625e-07 0"},
                    RecordCase{"LoadScaleZero", loadBytes(0, true),
                               "vm.loadavg has scale 0; expected a small positive value", "0 0 0"},
                    RecordCase{"LoadScaleTooLarge", loadBytes((1u << 30) + 1, true),
                               "vm.loadavg has scale 1073741825; expected a small positive value", "0 0 0"},
                    RecordCase{"LoadTwentyBytes", std::string(20, '\0'),
                               "vm.loadavg is 20 bytes; expected 16 or 24", "0 0 0"},
                    RecordCase{"Swap32", swapBytes(32, 2, 1000, 10), "", "1000 10"},
                    RecordCase{"Swap24", swapBytes(24, 2, 500, 5), "", "500 5"},
                    RecordCase{"SwapSize", std::string(28, '\0'),
                               "vm.swap_info is 28 bytes; expected 24 or 32", ""},
                    RecordCase{"SwapFormat1", swapBytes(32, 1, 1, 1),
                               "vm.swap_info is in format 1, and this agent reads format 2", ""},
                    RecordCase{"SwapNegative", swapBytes(32, 2, 0x80000000u, 3),
                               "vm.swap_info counts a negative number of pages (0x80000000, 0x3 used)", ""},
                    RecordCase{"Number8", testbytes::u64(1ULL << 40), "", "1099511627776"},
                    RecordCase{"Number4", testbytes::u32(4096), "", "4096"},
                    RecordCase{"Number3", std::string(3, '\0'), "3 bytes is not a number", ""}),
    [](const auto& info) { return info.param.name; });

struct IfListCase {
  std::string name;
  std::string raw;
  size_t wantCount;
  size_t wantLeftOut;
  std::string wantErr;
};

std::string join(std::initializer_list<std::string> parts) {
  std::string out;
  for (const auto& p : parts) out += p;
  return out;
}

testbytes::IfMsg named(std::string n) {
  testbytes::IfMsg m;
  m.name = std::move(n);
  return m;
}

// Lets f change one thing in an otherwise default message, so that a case fails on the rule it
// names and not on another.
template <class F>
std::string with(F f) {
  testbytes::IfMsg m;
  f(m);
  return ifMsg(m);
}

// One byte under the 136-byte minimum. Type 14 at byte 3 is needed, because a message of another
// type would be passed over without being counted as left out.
std::string shortMessage() {
  std::string b(135, '\0');
  at(b, 0, 135, 2);
  at(b, 3, 14, 1);
  return b;
}

// Sets the stated length apart from the real size, to break the framing in either direction. The
// type stays 0, which does not matter since the length is checked first.
std::string lengthField(uint16_t len, size_t total) {
  std::string b(total, '\0');
  at(b, 0, len, 2);
  return b;
}

// A message that ends 4 bytes after its data block: no room for the link
// address record's header.
std::string cutAfterData() {
  // The cut leaves 220 bytes where a 200-byte data block needs 224. The length field is rewritten
  // to 220, or the message would be refused for running past the end instead.
  std::string b = with([](auto& m) { m.dataLen = 200; }).substr(0, 16 + 200 + 4);
  at(b, 0, b.size(), 2);
  return b;
}

class IfListTest : public testing::TestWithParam<IfListCase> {};

TEST_P(IfListTest, Counts) {
  const auto& c = GetParam();
  Namer n;
  std::vector<Interface> list;
  ListResult r = decodeIfList(c.raw, list, n.fn());
  EXPECT_EQ(list.size(), c.wantCount);
  EXPECT_EQ(r.leftOut, c.wantLeftOut);
  EXPECT_EQ(r.err.Text(), c.wantErr);
}

// Broken framing keeps what came before it: LengthTwo still yields em0. A malformed message costs
// only itself, so em1 is found after the 135-byte one. Name64 and Name65 lie on either side of the
// name limit, and NamePastMessage claims more name bytes than the message holds.
INSTANTIATE_TEST_SUITE_P(
    Messages, IfListTest,
    testing::Values(
        IfListCase{"AddressMessagesPassed",
                   join({ifMsg(named("em0")), testbytes::addrMsg(), ifMsg(named("lo0"))}), 2, 0, ""},
        IfListCase{"StrayBytesIgnored", join({ifMsg(named("em0")), std::string(3, '\7')}), 1, 0, ""},
        IfListCase{"LengthTwo", join({ifMsg(named("em0")), lengthField(2, 10)}), 1, 0,
                   "the interface list has a message of 2 bytes with 10 left"},
        IfListCase{"LengthPastEnd", join({lengthField(300, 200)}), 0, 0,
                   "the interface list has a message of 300 bytes with 200 left"},
        IfListCase{"Message135", join({shortMessage(), ifMsg(named("em1"))}), 1, 1, ""},
        IfListCase{"DataBlockShort", with([](auto& m) { m.dataLen = 111; }), 0, 1, ""},
        IfListCase{"NoRoomAfterDataBlock", cutAfterData(), 0, 1, ""},
        IfListCase{"NotLinkFamily", with([](auto& m) { m.family = 2; }), 0, 1, ""},
        IfListCase{"NameLengthZero", with([](auto& m) { m.nameLen = 0; }), 0, 1, ""},
        IfListCase{"Name65", with([](auto& m) { m.name = std::string(65, 'x'); }), 0, 1, ""},
        IfListCase{"Name64", with([](auto& m) { m.name = std::string(64, 'x'); }), 1, 0, ""},
        IfListCase{"NamePastMessage", with([](auto& m) { m.nameLen = 20; }), 0, 1, ""}),
    [](const auto& info) { return info.param.name; });

TEST(IfList, FieldsAndLimit) {
  testbytes::IfMsg m;
  m.name = "lo0";
  m.type = 24;
  // Has the loopback bit 0x8 set among others, so the decoder must mask it rather than compare the
  // whole word.
  m.flags = 0x8049;
  m.rxPackets = 1;
  m.rxErrors = 2;
  m.txPackets = 3;
  m.txErrors = 4;
  m.rxBytes = 5;
  m.txBytes = 6;
  m.rxDrops = 7;
  m.txDrops = 8;
  std::string raw = ifMsg(m);
  Namer n;
  std::vector<Interface> list;
  ASSERT_FALSE(decodeIfList(raw, list, n.fn()).err);
  ASSERT_EQ(list.size(), 1u);
  const Interface& i = list[0];
  EXPECT_EQ(i.Name, "lo0");  // no unit number is added to an interface's name
  EXPECT_EQ(i.Type, 24);
  EXPECT_TRUE(i.Loopback);
  EXPECT_FALSE(i.Shared);
  // counters() gives bytes, packets, errors and drops, received before sent, which is the order of
  // the network series in the catalogue.
  EXPECT_EQ(i.counters(), (std::array<uint64_t, 8>{5, 6, 1, 3, 2, 4, 7, 8}));

  std::string many;
  // One more than the list holds: em0 to em1023 are kept and em1024 is counted as left out,
  // without an error.
  for (int k = 0; k < 1025; ++k) many += ifMsg(named("em" + std::to_string(k)));
  list.clear();
  ListResult r = decodeIfList(many, list, n.fn());
  EXPECT_EQ(list.size(), 1024u);
  EXPECT_EQ(r.leftOut, 1u);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(list.back().Name, "em1023");
}

TEST(Devstat, RecordsAndLeftOut) {
  using testbytes::DevRec;
  auto table = [](std::initializer_list<DevRec> recs) {
    std::string b = testbytes::u64(99);  // the generation count
    for (const auto& r : recs) b += devRec(r);
    return b;
  };
  DevRec good{"da", 12, 1, 2, 3, 4};
  DevRec pass{"pass", 0, 9, 9, 9, 9, 0x100};
  DevRec torn{"ada", 0};
  // Makes the sequence numbers at the two ends of the record differ.
  torn.seq2 = 8;
  DevRec unnamed{"", 3};
  // The first value past the largest signed 32-bit number, so the unit counts as negative.
  DevRec badUnit{"ada", 0x80000000u};
  // Fills the name field completely, leaving no terminator to find.
  DevRec fullName{std::string(16, 'n'), 1};
  Namer n;
  std::vector<Device> list;
  ListResult r = decodeDevstat(table({good, pass, torn, unnamed, badUnit, fullName}), list, n.fn());
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.leftOut, 3u);  // the pass-through device is not counted
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Name, "da12");
  EXPECT_EQ(list[0].counters(), (std::array<uint64_t, 4>{1, 2, 3, 4}));
  EXPECT_EQ(list[1].Name, std::string(16, 'n') + "1");

  // The decoder only appends, so the list is emptied between runs. A table of just the generation
  // count is valid and adds nothing.
  list.clear();
  EXPECT_FALSE(decodeDevstat(table({}), list, n.fn()).err);
  EXPECT_TRUE(list.empty());

  std::string big = testbytes::u64(1);
  for (int k = 0; k < 1025; ++k) big += devRec(DevRec{"md", static_cast<uint32_t>(k)});
  r = decodeDevstat(big, list, n.fn());
  EXPECT_EQ(list.size(), 1024u);
  EXPECT_EQ(r.leftOut, 1u);
}

TEST(Devstat, SizeRefused) {
  Namer n;
  std::vector<Device> list;
  // 297 bytes is one more than a single device needs, and 7 is too short for the generation count.
  for (size_t size : {size_t{8 + 288 + 1}, size_t{7}}) {
    ListResult r = decodeDevstat(std::string(size, '\0'), list, n.fn());
    EXPECT_EQ(r.err.Text(),
              fmt::format("kern.devstat.all is {} bytes, which is not a whole number of 288-byte "
                          "devices; this agent reads the layout of a 64-bit FreeBSD",
                          size));
  }
}

}  // namespace
}  // namespace usage
